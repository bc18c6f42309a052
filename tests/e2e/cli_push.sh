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


finish "the push and its record"
