#!/bin/sh
# The ferncove tool and the library against the local emulator, as a user
# would run them: push a folder, read it back, delete, and be refused; names,
# failures part-way, the command line, the service's texts, the record of
# pushed files, several requests at once, output and dry runs.
# Usage: cli_end_to_end.sh BUILD_DIR
BUILD=$1
. "$(cd "$(dirname "$0")" && pwd)/e2e_head.sh"

# A folder with nested files, binary bytes, awkward names and a dot-file.
local_site="$work/site"
mkdir -p "$local_site/css" "$local_site/img/icons" "$local_site/odd names"
printf '<h1>home</h1>\n' >"$local_site/index.html"
printf 'h1{}' >"$local_site/css/main.css"
head -c 300000 /dev/urandom >"$local_site/img/photo.jpg"
printf '\000\001\002\377' >"$local_site/img/icons/tiny.ico"
printf 'a' >"$local_site/odd names/a & b + c%.txt"
printf 'caf\303\251' >"$local_site/odd names/caf$(printf '\303\251').txt"
printf 'secret' >"$local_site/.env"

run push "$local_site"
expect_status 0 "push"

# The listing names exactly what the folder holds, dot-files left out.
(cd "$local_site" && find . -mindepth 1 ! -name '.*' | sed 's|^\./||' | LC_ALL=C sort) >"$work/expected"
run list
expect_status 0 "list"
LC_ALL=C sort "$work/out" >"$work/listed"
cmp -s "$work/expected" "$work/listed" || fail "listing differs: $(diff "$work/expected" "$work/listed")"

# The stored files are the local bytes.
diff -r -x '.env' "$local_site" "$stored" >/dev/null || fail "stored files differ from the folder"
[ ! -e "$stored/.env" ] || fail "a dot-file was uploaded"

# Delete, then list again.
run delete "img/photo.jpg"
expect_status 0 "delete"
run list img
expect_status 0 "list img"
grep -qx 'img/photo.jpg' "$work/out" && fail "a deleted file is still listed"
grep -qx 'img/icons/tiny.ico' "$work/out" || fail "a file below the listed folder is missing"

# push --delete removes what the folder no longer has.
rm "$local_site/css/main.css"
run push --delete "$local_site"
expect_status 0 "push --delete"
[ ! -e "$stored/css/main.css" ] || fail "push --delete left a removed file on the site"
[ -e "$stored/img/photo.jpg" ] || fail "push did not upload the file deleted on the site"

# A wrong key is one failure, exit 6, whichever command meets it: the
# failed request and the upload of no files that tells a refusal from an
# outage, nothing retried and nothing stored. Each line: the requests the
# command makes, then its arguments.
(cd "$stored" && find . | LC_ALL=C sort) >"$work/site.before"
while read -r requests args; do
    before=$(requests_logged)
    # shellcheck disable=SC2086
    FERNCOVE_API_KEY=wrong run $args
    expect_status 6 "$args with a wrong key"
    grep -qx 'ferncove: \(no site named nosuchsite, and \)\{0,1\}the service refused the API key' "$work/err" ||
        fail "$args with a wrong key: message '$(cat "$work/err")'"
    [ "$(requests_logged)" -eq $((before + requests)) ] ||
        fail "$args with a wrong key took $(($(requests_logged) - before)) requests, not $requests"
done <<CASES
2 list
2 delete index.html
2 push $local_site
1 upload $local_site/index.html
2 info nosuchsite
CASES
(cd "$stored" && find . | LC_ALL=C sort) >"$work/site.after"
cmp -s "$work/site.before" "$work/site.after" || fail "a wrong key changed the site"

# With the right key, a refusal says what was refused, at once: delete
# names what the site does not hold and sends no deletion, info names the
# site it does not have. Each line: the exit status, the requests made,
# the message, then the arguments.
while IFS='|' read -r expected requests message args; do
    before=$(requests_logged)
    deletions=$(requests_logged 'POST /api/delete')
    # shellcheck disable=SC2086
    run $args
    expect_status "$expected" "$args"
    grep -qxF "ferncove: $message" "$work/err" || fail "$args: message '$(cat "$work/err")'"
    [ "$(requests_logged)" -eq $((before + requests)) ] ||
        fail "$args took $(($(requests_logged) - before)) requests, not $requests"
    [ "$(requests_logged 'POST /api/delete')" -eq "$deletions" ] || fail "$args sent a deletion"
done <<'CASES'
3|1|nosuch.html is not on your site; nothing was deleted|delete nosuch.html
3|1|nosuch.html and gone/x.css are not on your site; nothing was deleted|delete index.html nosuch.html gone/x.css
3|2|no site named nosuchsite|info nosuchsite
CASES
[ -f "$stored/index.html" ] || fail "a refused delete deleted a name it was given"
# Without a key, info cannot tell an unknown site from an outage.
FERNCOVE_API_KEY= run --retries 0 info nosuchsite
expect_status 2 "info nosuchsite without a key"
grep -q 'could not be reached or refused the request (an unknown site' "$work/err" ||
    fail "info nosuchsite without a key: '$(cat "$work/err")'"

# No key at all: nothing is sent.
FERNCOVE_API_KEY= run list
expect_status 6 "list without a key"

# A destination that would leave the site's folder is refused by the
# service, and nothing lands outside it.
run upload "$local_site/index.html=../escaped.html"
expect_status 3 "upload to ../"
[ ! -e "$work/state/sites/alpha/escaped.html" ] || fail "an escaping path was written"

# ---------------------------------------------------------------------------
# Names an upload cannot carry exactly are never stored under another name.
odd="$work/odd"
mkdir -p "$odd"
printf 'x' >"$odd/f.txt"
printf 'hi' >"$odd/say \"hi\".html"
printf 'nl' >"$odd/two
lines.html"
printf 'l1' >"$odd/caf$(printf '\351').txt"
for destination in 'we"ird.txt' "$(printf 'cr\rname')" "$(printf 'caf\351.txt')"; do
    before=$(uploads_logged)
    FERNCOVE_API_KEY=$beta_key run upload "$odd/f.txt=$destination"
    expect_status 5 "upload under a name it cannot carry"
    LC_ALL=C grep -q 'cannot upload as .*nothing was sent' "$work/err" || fail "upload refusal: $(cat "$work/err")"
    [ "$(uploads_logged)" -eq "$before" ] || fail "a refused upload was sent"
done
[ ! -e "$beta/we%22ird.txt" ] || fail "a name was stored escaped"
# A site file of such a name (put there some other way) is kept and deletable.
printf 'old' >"$beta/say \"hi\".html"
for round in 1 2; do
    FERNCOVE_API_KEY=$beta_key run push "$odd" --delete --max-delete 100
    expect_status 0 "push --delete of a folder with awkward names ($round)"
    grep -q 'skipped say "hi".html: the name holds' "$work/err" || fail "no reason given: $(cat "$work/err")"
    grep -q 'skipped "two\\nlines.html": the name holds' "$work/err" || fail "no reason for LF: $(cat "$work/err")"
    grep -q 'not valid UTF-8' "$work/err" || fail "no reason for a name that is not UTF-8"
    [ "$(cat "$beta/say \"hi\".html")" = old ] || fail "push --delete removed a skipped entry's site path"
    [ -z "$(find "$beta" -name '*%*')" ] || fail "a name was stored escaped: $(find "$beta" -name '*%*')"
done
FERNCOVE_API_KEY=$beta_key run delete 'say "hi".html'
expect_status 0 "delete passes any name through"
[ ! -e "$beta/say \"hi\".html" ] || fail "delete did not remove the quoted name"

# Two files under one name.
mkdir -p "$work/a" "$work/b"
printf 'one' >"$work/a/dup.txt"
printf 'two' >"$work/b/dup.txt"
before=$(uploads_logged)
run upload "$work/a/dup.txt" "$work/b/dup.txt"
expect_status 1 "two files under one name"
grep -q 'uploaded as dup.txt' "$work/err" || fail "duplicate not named: $(cat "$work/err")"
[ "$(uploads_logged)" -eq "$before" ] || fail "a refused upload was sent"

# ---------------------------------------------------------------------------
# A failure part-way says what had been done, in text and in JSON.
part="$work/part"
mkdir -p "$part"
for n in 1 2 3 4; do printf 'file %s' "$n" >"$part/f$n.html"; done
printf 'back' >"$part/zz\\back.html"
FERNCOVE_API_KEY=$beta_key run push "$part" --max-files 2
expect_status 3 "push refused in its third request"
grep -q '^ferncove: uploaded 4 of 5 files (24 B) before the failure; nothing deleted$' "$work/err" ||
    fail "no summary of what was done: $(cat "$work/err")"
# The record now holds f1-f4 as sent: --full sends them again.
FERNCOVE_API_KEY=$beta_key run --json push "$part" --max-files 2 --full
expect_status 3 "push --json refused in its third request"
tr -d ' \n' <"$work/out" >"$work/flat"
grep -q '^{"uploaded":\["f1.html","f2.html","f3.html","f4.html"\],"unchanged":\[\],"deleted":\[\],"error":{"status":3,"message":"uploadrefusedbytheservice:.*"}}$' "$work/flat" ||
    fail "no JSON summary: $(cat "$work/out")"

# ---------------------------------------------------------------------------
# The command line: usage errors, numbers, global options after the command.
# A usage error exits 1 with its reason on stderr, prints nothing on
# stdout and sends nothing. Each line: a part of the reason, then the
# arguments (read as shell words).
before=$(requests_logged)
while IFS= read -r line; do
    eval "set -- $line"
    reason=$1
    shift
    run "$@" </dev/null
    expect_status 1 "usage error: $*"
    case " $* " in
    *" --json "*) [ "$("$BUILD/tools/cli/tests/ferncove_json_probe" error.status <"$work/out")" = 1 ] ||
        fail "usage error $*: no JSON error on stdout: $(cat "$work/out")" ;;
    *) [ ! -s "$work/out" ] || fail "usage error $*: printed on stdout: $(cat "$work/out")" ;;
    esac
    grep -qF -- "ferncove: $reason" "$work/err" || fail "usage error $*: reason: $(cat "$work/err")"
done <<'CASES'
'unexpected argument --bogus' --bogus list
'unexpected argument --bogus' list --bogus
'unexpected argument --dryrun' push "$local_site" --dryrun
'--key-file: 1 required TEXT missing' --key-file
'--key-file: 1 required TEXT missing' list --key-file
'--max-files: 1 required' push "$local_site" --max-files
'--to: 1 required TEXT missing' upload --to
'FILE is required' upload
'DIR is required' push
'PATH is required' delete
'--retries: needs a whole number, 0 to 10, not x' --retries x list
'--retries: needs a whole number, 0 to 10, not -1' --retries -1 list
'--retries: needs a whole number, 0 to 10, not 11' list --retries 11
'--max-delete: needs a whole number, 0 or more, not -1' push "$local_site" --delete --max-delete=-1
'--max-delete: needs a whole number' push "$local_site" --delete --max-delete -5
'--max-delete: needs a whole number' push "$local_site" --delete --max-delete 99999999999999999999
'--max-files: needs a whole number, 1 to 100000, not -1' push "$local_site" --max-files -1
'--max-files: needs a whole number' push "$local_site" --max-files 0x10
'--max-files: needs a whole number, 1 to 100000, not 0' push "$local_site" --max-files 0
'--max-bytes: needs a byte count' push "$local_site" --max-bytes -8MiB
'--max-bytes: needs a byte count' push "$local_site" --max-bytes 8Q
'--max-bytes: needs a byte count' push "$local_site" --max-bytes 1.5M
'--max-bytes: needs a byte count' upload "$local_site/index.html" --max-bytes 0K
'--jobs: needs a whole number, 1 to 16, not 17' push "$local_site" --jobs 17
'--quiet excludes --verbose' -q -v list
'--quiet excludes --verbose' list -q --verbose
'unknown command bogus (the commands are info' bogus
'a command is required' --json
'unexpected argument b' list a b
'unexpected argument beta' info alpha beta
'unexpected argument' push "$local_site" "$local_site"
'info needs a SITE' info
CASES
[ "$(requests_logged)" -eq "$before" ] || fail "a usage error sent a request"

# A half-set environment: a steering variable set while the preload does
# not take the tool's transfers is refused before anything is read or
# sent. Without a key, a tool that went on would stop at the key, still
# before any request. Each line: the variable named, then the settings.
before=$(requests_logged)
while read -r named settings; do
    status=0
    # shellcheck disable=SC2086
    env -u FERNCOVE_API_KEY -u FERNCOVE_CONNECT_TO -u FERNCOVE_CAINFO -u LD_PRELOAD \
        ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0" $settings \
        "$BUILD/tools/cli/ferncove" list >"$work/out" 2>"$work/err" || status=$?
    expect_status 1 "half-set environment $settings"
    preload=$(printf '%s\n' "$settings" | sed -n 's/.*LD_PRELOAD=\([^ ]*\).*/\1/p')
    grep -qxF "ferncove: $named is set but the steering preload is not loaded (LD_PRELOAD=$preload): refusing to contact the real service" "$work/err" ||
        fail "half-set environment $settings: $(cat "$work/err")"
done <<CASES
FERNCOVE_CONNECT_TO FERNCOVE_CONNECT_TO=$FERNCOVE_CONNECT_TO
FERNCOVE_CONNECT_TO FERNCOVE_CONNECT_TO=$FERNCOVE_CONNECT_TO FERNCOVE_CAINFO=$FERNCOVE_CAINFO
FERNCOVE_CAINFO FERNCOVE_CAINFO=$FERNCOVE_CAINFO
FERNCOVE_CONNECT_TO FERNCOVE_CONNECT_TO=$FERNCOVE_CONNECT_TO LD_PRELOAD=libz.so.1
CASES
[ "$(requests_logged)" -eq "$before" ] || fail "a half-set environment sent a request"

# --max-bytes with each unit, where it takes effect: two files of half the
# bound share a request, and a byte less splits them. Each line: the files'
# size, the bound, the requests.
bytes="$work/bytes"
mkdir -p "$bytes"
while read -r size bound requests; do
    head -c "$size" /dev/zero >"$bytes/a.bin"
    head -c "$size" /dev/zero >"$bytes/b.bin"
    run push "$bytes" --dry-run --max-bytes "$bound"
    expect_status 0 "--max-bytes $bound"
    [ "$(grep -c '^request ' "$work/out")" -eq "$requests" ] ||
        fail "--max-bytes $bound with two files of $size B: $(cat "$work/out")"
done <<'CASES'
512 1024 1
512 1023 2
512 1024B 1
512 1023b 2
512 1K 1
512 1k 1
512 1KB 1
512 1kb 1
512 1KiB 1
512 1kIB 1
524288 1M 1
524288 1MB 1
524288 1MiB 1
524288 1mib 1
524288 1048575 2
524288 1023K 2
524288 1G 1
524288 1T 1
CASES
# The bound goes up to 1 TiB exactly, in any unit: G and T are whole
# powers of 1024 too.
for bound in 1T 1TiB 1tb 1024G 1024GiB 1048576M 1073741824K 1099511627776B; do
    run push "$bytes" --dry-run --max-bytes "$bound"
    expect_status 0 "--max-bytes $bound, the largest"
done
for bound in 2T 1025G 1048577M 1073741825K 1099511627777; do
    run push "$bytes" --dry-run --max-bytes "$bound"
    expect_status 1 "--max-bytes $bound, past the largest"
done
# upload takes it the same way.
before=$(uploads_logged)
run upload "$bytes/a.bin" "$bytes/b.bin" --max-bytes 1023K
expect_status 0 "upload --max-bytes 1023K"
[ "$(uploads_logged)" -eq $((before + 2)) ] || fail "upload --max-bytes 1023K took other than 2 requests"

# Global options work the same after the command as before it.
# (same_either_side, in e2e_head.sh)
same_either_side --json list img
grep -qx '  "img/icons/tiny.ico",\{0,1\}' "$work/out" || fail "list --json: $(cat "$work/out")"
same_either_side -q push "$bytes" --full
expect_status 0 "push -q"
[ ! -s "$work/out" ] && [ ! -s "$work/err" ] || fail "push -q: $(cat "$work/out" "$work/err")"
same_either_side --verbose push "$bytes" --full
grep -qx 'ferncove: request 1: 2 files, 1.0 MiB: uploaded' "$work/err" || fail "push --verbose: $(cat "$work/err")"
printf '%s\n' "$FERNCOVE_API_KEY" >"$work/key"
# The file's key goes before the variable's.
FERNCOVE_API_KEY=wrong same_either_side --key-file="$work/key" list img
expect_status 0 "list --key-file"
# A key file other users can read is used, with a warning (not with -q);
# a private one, or one the shell opened on stdin, without.
chmod 644 "$work/key"
run --key-file "$work/key" list img
expect_status 0 "list with a key file of mode 0644"
grep -qxF "ferncove: warning: the key file $work/key can be read by other users (mode 0644); make it yours alone with chmod 600" "$work/err" ||
    fail "a key file of mode 0644: stderr '$(cat "$work/err")'"
run -q --key-file "$work/key" list img
[ ! -s "$work/err" ] || fail "-q and a key file of mode 0644: stderr '$(cat "$work/err")'"
run --key-file /dev/stdin list img <"$work/key"
expect_status 0 "list --key-file /dev/stdin"
[ ! -s "$work/err" ] || fail "--key-file /dev/stdin: stderr '$(cat "$work/err")'"
chmod 600 "$work/key"
run --key-file "$work/key" list img
expect_status 0 "list with a key file of mode 0600"
[ ! -s "$work/err" ] || fail "a key file of mode 0600: stderr '$(cat "$work/err")'"
# A file larger than any key is refused by name before anything is sent.
head -c 4097 /dev/zero | tr '\000' k >"$work/big.key"
before=$(requests_logged)
run --key-file "$work/big.key" list
expect_status 6 "list with a key file of 4097 bytes"
grep -qF "unusable API key: the key file $work/big.key is larger than 4096 bytes" "$work/err" ||
    fail "a key file of 4097 bytes: stderr '$(cat "$work/err")'"
[ "$(requests_logged)" -eq "$before" ] || fail "a key file of 4097 bytes: a request was sent"
# After --, a leading dash is a name.
printf 'dash' >"$work/-dash.html"
run upload -- "$work/-dash.html"
expect_status 0 "upload -- -dash.html"
[ "$(cat "$stored/-dash.html")" = dash ] || fail "upload -- -dash.html did not store it"
run delete -- -dash.html
expect_status 0 "delete -- -dash.html"
[ ! -e "$stored/-dash.html" ] || fail "delete -- -dash.html left it"
run info alpha
expect_status 0 "info alpha"
grep -q '^site: *alpha$' "$work/out" || fail "info alpha: $(cat "$work/out")"
run --version
expect_status 0 "--version"
grep -q '^ferncove [0-9]' "$work/out" || fail "--version: $(cat "$work/out")"

# ---------------------------------------------------------------------------
# Texts from the service never reach the terminal raw; JSON keeps them exact.
rm -rf "$beta"/*
printf 't' >"$beta/$(printf 'title\033]0;pwned\007.html')"
printf 'c' >"$beta/$(printf 'clear\033[2J.html')"
printf 'n' >"$beta/two
lines.html"
printf 'c1' >"$beta/$(printf 'c1\302\233x.html')"
FERNCOVE_API_KEY=$beta_key run list
expect_status 0 "list of awkward names"
holds_control "$work/out" && fail "list wrote a control byte: $(od -c "$work/out" | head)"
for line in '"title\033]0;pwned\a.html"' '"clear\033[2J.html"' '"two\nlines.html"' '"c1\302\233x.html"'; do
    grep -qxF "$line" "$work/out" || fail "list does not show $line: $(cat "$work/out")"
done
FERNCOVE_API_KEY=$beta_key run --json list
grep -qF '"title\u001B]0;pwned\u0007.html"' "$work/out" || grep -qF '"title\u001b]0;pwned\u0007.html"' "$work/out" ||
    fail "JSON does not keep the exact name: $(cat "$work/out")"
FERNCOVE_API_KEY=$beta_key run push "$odd" --dry-run
holds_control "$work/err" && fail "skipped names wrote a control byte"

# ---------------------------------------------------------------------------
# The record of what was pushed: unchanged files are skipped, anything else
# is sent again.
export XDG_STATE_HOME="$work/xdg-record"
rm -rf "$beta"/*
beta() { FERNCOVE_API_KEY=$beta_key run "$@"; }
rec="$work/rec"
mkdir -p "$rec/sub"
printf 'a' >"$rec/a.html"
printf 'b' >"$rec/sub/b.html"
printf 'c' >"$rec/c.html"
beta push "$rec"
expect_status 0 "first push of the record's folder"
before=$(uploads_logged)
beta push "$rec"
expect_status 0 "unchanged push"
[ "$(uploads_logged)" -eq "$before" ] || fail "an unchanged push sent an upload"
grep -qx 'uploaded 0 files (0 B), 3 unchanged' "$work/out" || fail "unchanged push: $(cat "$work/out")"
ls "$XDG_STATE_HOME/ferncove/" | grep -qx '[0-9a-f]\{16\}\.json' || fail "record not named by a fingerprint"
grep -rqF "$beta_key" "$XDG_STATE_HOME" && fail "the API key was written into the state folder"
beta push "$rec" --dry-run
expect_status 0 "dry run of an unchanged folder"
grep -q 'unchanged sub/b.html' "$work/out" && fail "dry run lists unchanged without -v: $(cat "$work/out")"
grep -q 'in 0 requests, leave 3 unchanged and delete 0 paths$' "$work/out" || fail "dry run total: $(tail -1 "$work/out")"
# A change of the same size, with the time set back: the content decides.
touch -r "$rec/a.html" "$work/when"
printf 'A' >"$rec/a.html"
touch -r "$work/when" "$rec/a.html"
beta -v push "$rec"
expect_status 0 "push after a local change"
[ "$(uploads_logged)" -eq $((before + 1)) ] || fail "a changed file took other than one request"
[ "$(cat "$beta/a.html")" = A ] || fail "the changed file did not arrive"
grep -qx 'uploaded 1 file (1 B), 2 unchanged' "$work/out" || fail "after a change: $(cat "$work/out")"
grep -qx 'ferncove: request 1: 1 file, 1 B: uploaded' "$work/err" || fail "--verbose request: $(cat "$work/err")"
grep -qx 'ferncove: unchanged sub/b.html' "$work/err" || fail "--verbose unchanged: $(cat "$work/err")"
# The site lost a path: it is sent again.
rm "$beta/c.html"
beta push "$rec"
[ -f "$beta/c.html" ] || fail "a path the site lost was not sent again"
grep -qx 'uploaded 1 file (1 B), 2 unchanged' "$work/out" || fail "after the site lost a path: $(cat "$work/out")"
# --full sends everything and still records.
beta push "$rec" --full
grep -qx 'uploaded 3 files (3 B)' "$work/out" || fail "--full: $(cat "$work/out")"
# A damaged record is reported and ignored, then replaced by a sound one.
for record in "$XDG_STATE_HOME"/ferncove/*.json; do printf '{"version": 1, "fil' >"$record"; done
beta push "$rec"
expect_status 0 "push with a damaged record"
grep -q 'is damaged (not JSON' "$work/err" || fail "damaged record not reported: $(cat "$work/err")"
grep -qx 'uploaded 3 files (3 B)' "$work/out" || fail "damaged record: $(cat "$work/out")"
beta push "$rec"
grep -qx 'uploaded 0 files (0 B), 3 unchanged' "$work/out" || fail "record not replaced: $(cat "$work/out")"
# Two pushes at once, one request per file, both end up recorded.
for side in one two; do
    mkdir -p "$work/both/$side"
    for n in 1 2 3 4 5 6 7 8; do printf '%s %s' "$side" "$n" >"$work/both/$side/$side$n.txt"; done
done
FERNCOVE_API_KEY=$beta_key fc push "$work/both/one" --max-files 1 >"$work/one.out" 2>&1 &
one=$!
FERNCOVE_API_KEY=$beta_key fc push "$work/both/two" --max-files 1 >"$work/two.out" 2>&1 &
two=$!
wait "$one" || fail "first of two pushes at once: $(cat "$work/one.out")"
wait "$two" || fail "second of two pushes at once: $(cat "$work/two.out")"
for side in one two; do
    beta push "$work/both/$side"
    grep -qx 'uploaded 0 files (0 B), 8 unchanged' "$work/out" || fail "pushes at once, $side: $(cat "$work/out")"
done

# ---------------------------------------------------------------------------
# Several requests at once: every file arrives byte for byte.
rm -rf "$beta"/*
many="$work/many"
for n in $(seq 1 60); do
    mkdir -p "$many/d$((n % 7))"
    head -c $((n * 1537)) /dev/urandom >"$many/d$((n % 7))/f$n.bin"
done
before=$(uploads_logged)
beta push "$many" --jobs 8 --max-files 3
expect_status 0 "push --jobs 8"
diff -r "$many" "$beta" >/dev/null || fail "push --jobs 8: the site differs from the folder"
[ "$(uploads_logged)" -eq $((before + 20)) ] || fail "push --jobs 8 took $(($(uploads_logged) - before)) upload requests, not 20"
for jobs in 0 17 x; do
    beta push "$many" --jobs "$jobs"
    expect_status 1 "--jobs $jobs"
done

# ---------------------------------------------------------------------------
# A file replaced by a folder of its name, and a folder by a file: push
# refuses without --delete, and push --delete replaces the site's paths.
rm -rf "$beta"/*
swap="$work/swap"
mkdir -p "$swap/dir"
printf 'page' >"$swap/page"
printf 'inner' >"$swap/dir/b.html"
beta push "$swap"
expect_status 0 "push before the swap"
rm -r "$swap/page" "$swap/dir"
mkdir -p "$swap/page/deep"
printf 'now a folder' >"$swap/page/deep/c.html"
printf 'now a file' >"$swap/dir"
before=$(requests_logged)
beta push "$swap"
expect_status 9 "push over swapped paths without --delete"
grep -qx 'ferncove: the site holds a folder at "dir" where the folder has a file and a file at "page" where the folder has a folder; push --delete replaces them (nothing was sent)' "$work/err" ||
    fail "refusal over swapped paths: $(cat "$work/err")"
[ "$(requests_logged)" -eq $((before + 1)) ] || fail "a refused push sent more than the listing"
[ -f "$beta/page" ] && [ -f "$beta/dir/b.html" ] || fail "a refused push changed the site"
beta push "$swap" --delete --dry-run
expect_status 0 "push --delete --dry-run over swapped paths"
grep -q '^  delete page (before the uploads: a file where the folder has a folder)$' "$work/out" ||
    fail "dry run over swapped paths: $(cat "$work/out")"
beta push "$swap" --delete
expect_status 0 "push --delete over swapped paths"
grep -qx 'uploaded 2 files (22 B), deleted 3 paths' "$work/out" || fail "push --delete over swapped paths: $(cat "$work/out" "$work/err")"
[ "$(cat "$beta/page/deep/c.html")" = 'now a folder' ] || fail "the file was not replaced by the folder"
[ "$(cat "$beta/dir")" = 'now a file' ] || fail "the folder was not replaced by the file"
beta push "$swap" --delete
expect_status 0 "push --delete once the swap is done"
grep -qx 'uploaded 0 files (0 B), 2 unchanged' "$work/out" || fail "a second push after the swap: $(cat "$work/out" "$work/err")"

# ---------------------------------------------------------------------------
# Output: quiet, versions.
beta -q push "$rec" --full
expect_status 0 "push --quiet"
[ ! -s "$work/out" ] && [ ! -s "$work/err" ] || fail "--quiet printed: $(cat "$work/out" "$work/err")"
beta -q push "$work/no-such-folder"
expect_status 5 "push --quiet of a missing folder"
[ -s "$work/err" ] || fail "--quiet hid an error"
run --version
for line in '^ferncove [0-9]' '^libferncove [0-9]+\.[0-9]+\.[0-9]+$' '^libcurl [0-9]' '^jansson [0-9]'; do
    grep -Eq "$line" "$work/out" || fail "--version lacks $line: $(cat "$work/out")"
done

# The usage line names the tool, not the path it was started by.
run --help
expect_status 0 "--help"
grep -qx 'Usage: ferncove \[OPTIONS\] \[SUBCOMMAND\]' "$work/out" || fail "--help usage line: $(grep Usage "$work/out")"

# ---------------------------------------------------------------------------
# --json prints exactly one JSON value for every run: on a failure, the
# command's own members (empty when nothing was done) and "error" with the
# exit status and the message said on stderr. Read by its parse.
probe() {
    "$BUILD/tools/cli/tests/ferncove_json_probe" "$@" <"$work/out"
}
# Each line: the members expected, then the arguments (as shell words).
while IFS= read -r line; do
    eval "set -- $line"
    members=$1
    shift
    run --json --retries 0 "$@" </dev/null
    [ "$status" -ne 0 ] || fail "--json $*: succeeded"
    [ "$(probe --keys)" = "$members" ] || fail "--json $*: members '$(probe --keys)', not '$members': $(cat "$work/out")"
    [ "$(probe error.status)" = "$status" ] || fail "--json $*: error.status is not the exit status $status"
    said=$(tail -n 1 "$work/err" | sed 's/^ferncove: //')
    [ "$(probe error.message)" = "\"$said\"" ] || fail "--json $*: error.message is not '$said': $(cat "$work/out")"
done <<'CASES'
error info nosuchsite
'error' push
'error' push "$rec" --jobs 17
'error' bogus
'error' --key-file "$work/no-such-key" list
'uploaded deleted error' delete nosuch.html
'uploaded deleted error' upload "$rec/no-such-file.html"
CASES
for key in wrong ''; do
    while IFS= read -r line; do
        eval "set -- $line"
        members=$1
        shift
        FERNCOVE_API_KEY=$key run --json --retries 0 "$@"
        [ "$status" -ne 0 ] || fail "--json $* with the key '$key': succeeded"
        [ "$(probe --keys)" = "$members" ] ||
            fail "--json $* with the key '$key': members '$(probe --keys)', not '$members': $(cat "$work/out")"
        [ "$(probe error.status)" = "$status" ] || fail "--json $* with the key '$key': error.status is not $status"
    done <<'CASES'
error list
error list img
'uploaded deleted error' delete index.html
'uploaded deleted error' upload "$rec/a.html"
'uploaded unchanged deleted error' push "$rec"
'requests delete unchanged skipped error' push --dry-run "$rec"
CASES
done

# ---------------------------------------------------------------------------
# A dry run shows what changes: unchanged files are counted, and listed
# with -v; -q prints the changes alone.
printf 'C' >"$rec/c.html"
beta push "$rec" --dry-run
expect_status 0 "dry run after one change"
printf '%s\n' 'request 1: 1 file, 1 B' '  upload c.html (1 B)' \
    'would upload 1 file (1 B) in 1 request, leave 2 unchanged and delete 0 paths' >"$work/expected"
cmp -s "$work/expected" "$work/out" || fail "dry run after one change: $(cat "$work/out")"
beta -v push "$rec" --dry-run
grep -qx '  unchanged sub/b.html' "$work/out" || fail "dry run -v does not show unchanged: $(cat "$work/out")"
beta -q push "$rec" --dry-run
[ "$(cat "$work/out")" = '  upload c.html (1 B)' ] || fail "dry run -q: $(cat "$work/out")"
[ ! -s "$work/err" ] || fail "dry run -q: stderr $(cat "$work/err")"

# What is left out is counted, with the way to send it; listed with -v and
# in the dry run's JSON.
run push "$local_site" --dry-run
expect_status 0 "dry run of a folder with a dot-file"
[ "$(tail -n 1 "$work/out")" = '1 dot-file left out (--include-dotfiles sends it)' ] ||
    fail "the dot-file is not counted: $(cat "$work/out")"
grep -q '\.env' "$work/err" && fail "a dot-file is listed without -v: $(cat "$work/err")"
run -v push "$local_site" --dry-run
grep -qx 'ferncove: skipped .env: a dot-file (--include-dotfiles sends it)' "$work/err" ||
    fail "-v does not list the dot-file: $(cat "$work/err")"
run --json push "$local_site" --dry-run
[ "$(probe skipped)" = '[{"path":".env","reason":"a dot-file (--include-dotfiles sends it)"}]' ] ||
    fail "the dry run's JSON does not hold the dot-file: $(cat "$work/out")"
run push "$local_site"
expect_status 0 "push of a folder with a dot-file"
[ "$(tail -n 1 "$work/out")" = '1 dot-file left out (--include-dotfiles sends it)' ] ||
    fail "the push's summary does not count the dot-file: $(cat "$work/out")"
beta push "$odd" --dry-run
[ "$(tail -n 1 "$work/out")" = '3 names that cannot be carried' ] ||
    fail "names that cannot be carried are not counted: $(cat "$work/out")"

# A folder the site does not hold lists nothing, and says so on stderr.
run list nosuchdir
expect_status 0 "list of a folder the site does not hold"
[ ! -s "$work/out" ] || fail "list nosuchdir: stdout $(cat "$work/out")"
[ "$(cat "$work/err")" = 'ferncove: no files under nosuchdir' ] || fail "list nosuchdir: stderr $(cat "$work/err")"
run --json list nosuchdir
probe && [ "$(tr -d ' \n' <"$work/out")" = '[]' ] && [ ! -s "$work/err" ] ||
    fail "--json list nosuchdir: $(cat "$work/out" "$work/err")"
run -q list nosuchdir
[ ! -s "$work/err" ] || fail "-q list nosuchdir: stderr $(cat "$work/err")"

finish "the push, the record and the output"
