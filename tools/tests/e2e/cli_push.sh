#!/bin/sh
# The ferncove tool and the library against the local emulator, as a user
# would run them: push a folder, read it back, delete, and be refused; names
# an upload cannot carry, failures part-way, the record of pushed files,
# several requests at once, paths that changed type.
# Usage: cli_push.sh BUILD_DIR
BUILD=$1
. "$(cd "$(dirname "$0")" && pwd)/e2e_head.sh"

make_local_site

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
# Without a key, an unknown site is told as such at once too, by the status
# of the info request's answer: that one request, never retried.
before=$(requests_logged)
FERNCOVE_API_KEY= run --retries 2 info nosuchsite
expect_status 3 "info nosuchsite without a key"
grep -qxF "ferncove: no site named nosuchsite" "$work/err" ||
    fail "info nosuchsite without a key: '$(cat "$work/err")'"
[ "$(requests_logged)" -eq $((before + 1)) ] ||
    fail "info nosuchsite without a key took $(($(requests_logged) - before)) requests, not 1"

# No key at all: nothing is sent.
FERNCOVE_API_KEY= run list
expect_status 6 "list without a key"

# A destination that would leave the site's folder is one the service
# refuses: the tool refuses it before sending, and nothing lands outside.
before=$(uploads_logged)
run upload "$local_site/index.html=../escaped.html"
expect_status 5 "upload to ../"
grep -qx 'ferncove: cannot upload as ../escaped.html: the path has a part "." or "..", which the service refuses; nothing was sent' "$work/err" ||
    fail "upload to ../: $(cat "$work/err")"
[ "$(uploads_logged)" -eq "$before" ] || fail "an upload to ../ was sent"
[ ! -e "$work/state/sites/alpha/escaped.html" ] || fail "an escaping path was written"

# A name the service refuses sinks no push: it is skipped before sending
# by the service's own rules, with the reason, planned so by the dry run,
# and --delete keeps the site's copy of it.
refused_names="$work/refused_names"
mkdir -p "$refused_names"
printf 'x' >"$refused_names/back\\slash.html"
printf 'good' >"$refused_names/good.html"
# One byte over a request's limit, sparse: it is judged by its size, never read.
truncate -s 67108865 "$refused_names/big.bin"
big_skipped='ferncove: skipped big.bin: 64.0 MiB (67108865 bytes), more than a request to the service may hold (67108864 bytes, the form around the file included)'
backslash_skipped='ferncove: skipped back\slash.html: the name holds a backslash, which the service refuses in a file path'
beta push "$refused_names" --dry-run
expect_status 0 "dry run of a name the service refuses"
grep -qx '  upload good.html (4 B)' "$work/out" || fail "dry run of a refused name: $(cat "$work/out")"
grep -q 'slash' "$work/out" && fail "the dry run plans a name the service refuses: $(cat "$work/out")"
grep -qxF "$backslash_skipped" "$work/err" || fail "dry run: no reason: $(cat "$work/err")"
grep -qxF "$big_skipped" "$work/err" || fail "dry run: no size for the large file: $(cat "$work/err")"
printf 'kept' >"$beta/back\\slash.html" # put there some other way
before=$(uploads_logged)
beta push "$refused_names" --delete --max-delete 1000
expect_status 0 "push of a folder with a name the service refuses"
grep -qxF "$backslash_skipped" "$work/err" || fail "push: no reason: $(cat "$work/err")"
grep -qxF "$big_skipped" "$work/err" || fail "push: no size for the large file: $(cat "$work/err")"
[ "$(tail -n 1 "$work/out")" = '1 name that cannot be carried, 1 file too large for a request left out' ] ||
    fail "the refused name and the large file are not counted: $(cat "$work/out")"
[ "$(uploads_logged)" -eq $((before + 1)) ] || fail "not one upload for good.html"
[ "$(cat "$beta/good.html")" = good ] || fail "good.html did not arrive"
[ "$(cat "$beta/back\\slash.html")" = kept ] || fail "push --delete removed the skipped name's site copy"
rm "$beta/back\\slash.html"

# ---------------------------------------------------------------------------
# Names an upload cannot carry exactly are never stored under another name.
make_odd_folder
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
# A file the service refuses by name part-way (here: the site holds a file
# where the file needs a folder, which the record does not know of) sinks
# nothing else: the rest of its request is sent again without it, the
# other requests go on, and the push ends naming it, with what was done,
# in text and in JSON (exit 3).
part="$work/part"
mkdir -p "$part/zz"
for n in 1 2 3 4; do printf 'file %s' "$n" >"$part/f$n.html"; done
printf 'back' >"$part/zz/back.html"
printf 'a file' >"$beta/zz"
zz_refused='"zz/back.html" needs a folder where the file "zz" is on your site'
before=$(uploads_logged)
FERNCOVE_API_KEY=$beta_key run push "$part" --max-files 3 --jobs 1
expect_status 3 "push with a file refused in its second request"
[ "$(uploads_logged)" -eq $((before + 3)) ] || fail "the refused file's request was not sent again without it"
grep -qxF "ferncove: refused zz/back.html: $zz_refused" "$work/err" || fail "no line for the refused file: $(cat "$work/err")"
grep -qxF "ferncove: upload of zz/back.html refused by the service: $zz_refused; everything else was sent" "$work/err" ||
    fail "the push does not end naming the refused file: $(cat "$work/err")"
grep -q '^ferncove: uploaded 4 of 5 files (24 B) before the failure; nothing deleted$' "$work/err" ||
    fail "no summary of what was done: $(cat "$work/err")"
[ "$(cat "$beta/f4.html")" = 'file 4' ] || fail "the file beside the refused one did not arrive"
# The record now holds f1-f4 as sent: --full sends them again.
FERNCOVE_API_KEY=$beta_key run --json push "$part" --max-files 3 --full
expect_status 3 "push --json with a file refused"
[ "$("$BUILD/tools/cli/tests/ferncove_json_probe" uploaded deleted refused.0.path refused.0.reason error.status <"$work/out")" = "$(printf '%s\n' '["f1.html","f2.html","f3.html","f4.html"]' '[]' '"zz/back.html"' \
    '"\"zz/back.html\" needs a folder where the file \"zz\" is on your site"' 3)" ] ||
    fail "no JSON summary: $(cat "$work/out")"

# ---------------------------------------------------------------------------
# The record of what was pushed: unchanged files are skipped, anything else
# is sent again.
export XDG_STATE_HOME="$work/xdg-record"
rm -rf "$beta"/*
make_rec_folder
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
# A damaged record is reported and ignored, then replaced by a sound one:
# the listing's SHA-1s say what the site holds, so nothing is sent.
for record in "$XDG_STATE_HOME"/ferncove/*.json; do printf '{"version": 1, "fil' >"$record"; done
beta push "$rec"
expect_status 0 "push with a damaged record"
grep -q 'is damaged (not JSON' "$work/err" || fail "damaged record not reported: $(cat "$work/err")"
grep -qx 'uploaded 0 files (0 B), 3 unchanged' "$work/out" || fail "damaged record: $(cat "$work/out")"
for record in "$XDG_STATE_HOME"/ferncove/*.json; do
    grep -q '"version": 3' "$record" || fail "record not replaced: $(cat "$record")"
done
beta push "$rec"
grep -qx 'uploaded 0 files (0 B), 3 unchanged' "$work/out" || fail "after the record was replaced: $(cat "$work/out")"
[ ! -s "$work/err" ] || fail "the replaced record is not sound: $(cat "$work/err")"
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

# A push keeps its connections: 50 uploads and the listing, 4 at once, go
# over at most 4 connections, each logged by the emulator as it accepts it.
rm -rf "$beta"/*
fifty="$work/fifty"
mkdir -p "$fifty"
for n in $(seq 1 50); do printf 'page %s' "$n" >"$fifty/p$n.html"; done
before=$(requests_logged)
connections_before=$(connections_logged)
beta push "$fifty" --jobs 4 --max-files 1
expect_status 0 "push of 50 requests"
[ "$(requests_logged)" -eq $((before + 51)) ] || fail "push of 50 files took $(($(requests_logged) - before)) requests, not 51"
opened=$(($(connections_logged) - connections_before))
[ "$opened" -ge 1 ] && [ "$opened" -le 4 ] || fail "push --jobs 4 of 51 requests opened $opened connections"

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
# A service whose limit is lower than the tool knows: the request over it
# goes again in halves, the file alone over it is refused, named with its
# size and the limit, and everything else still arrives (exit 3).
stop_emulator
start_emulator "$work/strict" --max-request-bytes 4096
emulator_log="$work/strict/emulator.log"
FERNCOVE_API_KEY="$(cat "$work/strict/keys/alpha.key")"
limited="$work/limited"
mkdir -p "$limited"
head -c 5000 /dev/zero >"$limited/big.bin"
printf 'small' >"$limited/small.html"
printf 'tiny' >"$limited/tiny.css" # in big.bin's request, then alone
before=$(uploads_logged)
run --json push "$limited"
expect_status 3 "push of a file over the service's limit"
big_refused='4.9 KiB (5000 bytes), more than a request to the service may hold: a request body may hold at most 4096 bytes'
grep -qxF "ferncove: refused big.bin: $big_refused" "$work/err" || fail "no line for the refused file: $(cat "$work/err")"
grep -qxF "ferncove: upload of big.bin refused by the service: $big_refused; everything else was sent" "$work/err" ||
    fail "the push does not end naming the refused file: $(cat "$work/err")"
[ "$(uploads_logged)" -eq $((before + 4)) ] || fail "not the request, its halves and the page's: $(cat "$emulator_log")"
[ "$("$BUILD/tools/cli/tests/ferncove_json_probe" uploaded refused <"$work/out")" = "$(printf '%s\n%s' '["small.html","tiny.css"]' \
    "[{\"path\":\"big.bin\",\"reason\":\"$big_refused\"}]")" ] || fail "--json of the refused file: $(cat "$work/out")"
[ "$(cat "$work/strict/sites/alpha/files/small.html")" = small ] || fail "small.html did not arrive"
[ ! -e "$work/strict/sites/alpha/files/big.bin" ] || fail "big.bin was stored"

finish "the push and its record"
