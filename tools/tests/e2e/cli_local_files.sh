#!/bin/sh
# The tool against the local emulator: local files and folders that cannot
# be read are named, for a dry run too; the API key is never sent as a
# file; the files are sent without anything made in TMPDIR; push
# --follow-links sends what links lead to outside the folder.
# Usage: cli_local_files.sh BUILD_DIR
BUILD=$1
. "$(cd "$(dirname "$0")" && pwd)/e2e_head.sh"

# ---------------------------------------------------------------------------
# Local files and folders that cannot be read, for a dry run too. Root
# reads everything, so root runs the tool in a user namespace of its own.
unreadable="$(mktemp -d)"
chmod 755 "$unreadable"
mkdir -p "$unreadable/files" "$unreadable/folders/lockeddir"
printf 'x' >"$unreadable/files/ok.html"
printf 'x' >"$unreadable/files/locked.html"
printf 'x' >"$unreadable/folders/ok.html"
chmod 000 "$unreadable/files/locked.html" "$unreadable/folders/lockeddir"
as_other=""
if [ "$(id -u)" -eq 0 ]; then
    as_other="setpriv --reuid=65534 --regid=65534 --clear-groups"
    $as_other true 2>/dev/null || as_other="unshare -U"
fi
# The other user's tool is steered as fc steers it.
steered="env ASAN_OPTIONS=${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0 LD_PRELOAD=$STEER"
if $as_other "$BUILD/tools/cli/ferncove" --help >/dev/null 2>&1; then
    status=0
    $as_other $steered "$BUILD/tools/cli/ferncove" push --dry-run "$unreadable/files" >"$work/out" 2>"$work/err" || status=$?
    expect_status 5 "dry run with an unreadable file"
    grep -q "cannot read $unreadable/files/locked.html" "$work/err" || fail "unreadable file: $(cat "$work/err")"
    status=0
    $as_other $steered "$BUILD/tools/cli/ferncove" push --dry-run "$unreadable/folders" >"$work/out" 2>"$work/err" || status=$?
    expect_status 5 "dry run with an unreadable folder"
    grep -q "cannot read folder $unreadable/folders/lockeddir: " "$work/err" ||
        fail "unreadable folder not named: $(cat "$work/err")"
else
    echo "skipped the unreadable-file checks: cannot run the tool as another user" >&2
fi
chmod -R 755 "$unreadable"
rm -rf "$unreadable"

# ---------------------------------------------------------------------------
# The API key is never sent: the key file beside index.html, under its own
# name, and a copy of the key under another name, by push and by upload.
keysite="$work/keysite"
mkdir -p "$keysite"
printf '<h1>k</h1>' >"$keysite/index.html"
printf '%s\n' "$FERNCOVE_API_KEY" >"$keysite/ferncove.key"
chmod 600 "$keysite/ferncove.key"
printf '%s' "$FERNCOVE_API_KEY" >"$keysite/notes.txt"
cd "$keysite"
run --key-file ferncove.key push . --dry-run
expect_status 0 "dry run beside the key file"
grep -q 'upload ferncove.key\|upload notes.txt' "$work/out" && fail "dry run would send the key: $(cat "$work/out")"
grep -qx 'ferncove: skipped ferncove.key: holds the API key' "$work/err" || fail "key file not named: $(cat "$work/err")"
grep -qx 'ferncove: skipped notes.txt: holds the API key' "$work/err" || fail "copy not named: $(cat "$work/err")"
grep -qx '2 files holding the API key left out' "$work/out" || fail "not counted: $(cat "$work/out")"
run --key-file ferncove.key --json push . --dry-run
tr -d ' \n' <"$work/out" | grep -q '"skipped":\[{"path":"ferncove.key","reason":"holdstheAPIkey"},{"path":"notes.txt","reason":"holdstheAPIkey"}\]' ||
    fail "not in the JSON's skipped: $(cat "$work/out")"
run --key-file ferncove.key push .
expect_status 0 "push beside the key file"
grep -qx 'uploaded 1 file (10 B)' "$work/out" || fail "push beside the key file: $(cat "$work/out")"
[ -e "$stored/ferncove.key" ] && fail "the key file was published"
[ -e "$stored/notes.txt" ] && fail "a copy of the key was published"
before=$(uploads_logged)
run --key-file ferncove.key upload notes.txt
expect_status 5 "upload of a copy of the key"
grep -qx 'ferncove: cannot upload notes.txt: it holds the API key; nothing was sent' "$work/err" ||
    fail "upload refusal: $(cat "$work/err")"
# From FERNCOVE_API_KEY: the key file is then just a file holding the key.
run push . --full
expect_status 0 "push of the key's copies with the key from the environment"
grep -qx '2 files holding the API key left out' "$work/out" || fail "from the environment: $(cat "$work/out")"
run upload ferncove.key
expect_status 5 "upload of the key file"
[ "$(uploads_logged)" -eq $((before + 1)) ] || fail "an upload of the key made a request"
[ -e "$stored/ferncove.key" ] && fail "the key file was published"
cd - >/dev/null

# A folder named to upload is refused as one, pointing to push, before
# anything is sent; the files beside it in the same command are not sent.
mkdir -p "$work/my site"
printf 'beside' >"$work/beside.html"
before=$(uploads_logged)
run upload "$work/beside.html" "$work/my site"
expect_status 5 "upload of a folder"
grep -qxF "ferncove: cannot upload $work/my site: it is a folder; to send a folder, use ferncove push $work/my site; nothing was sent" "$work/err" ||
    fail "upload of a folder: $(cat "$work/err")"
[ "$(uploads_logged)" -eq "$before" ] || fail "upload of a folder made a request"

# ---------------------------------------------------------------------------
# The files sent go from the descriptors the tool opened: a push makes
# nothing in TMPDIR, whatever it is, and says nothing of it. --full, so
# that each push sends its file.
sent_dir="$work/sent-from-descriptors"
mkdir -p "$sent_dir" "$work/empty-tmp"
printf 'sent' >"$sent_dir/s.html"
for tmpdir in '' "$work/missing" "$sent_dir/s.html" "$work/empty-tmp"; do
    status=0
    (export TMPDIR="$tmpdir" && fc push --full "$sent_dir") >"$work/out" 2>"$work/err" || status=$?
    expect_status 0 "a push with TMPDIR '$tmpdir'"
    [ "$(cat "$stored/s.html" 2>/dev/null)" = sent ] || fail "TMPDIR '$tmpdir': the file is not stored"
    rm -f "$stored/s.html"
    [ ! -s "$work/err" ] || fail "TMPDIR '$tmpdir': $(cat "$work/err")"
done
[ -z "$(ls -A "$work/empty-tmp")" ] || fail "the push left $(ls -A "$work/empty-tmp") in TMPDIR"

# ---------------------------------------------------------------------------
# push --follow-links with Debian's packaged documentation: each doc's
# _static is a link to one shared folder outside, whose jquery.js is a link
# to a file further out. Without -L they are skipped as before; with it
# they arrive under each doc's path. A loop and a dangling link are skipped
# with their reasons, and a link to the key file outside sends nothing.
docs="$work/docs"
shared="$work/shared"
mkdir -p "$docs/python3-doc/html" "$docs/python3.11-doc/html" "$shared/sphinx/_static" "$shared/javascript/jquery"
printf 'jquery' >"$shared/javascript/jquery/jquery.js"
printf 'css' >"$shared/sphinx/_static/basic.css"
ln -s ../../javascript/jquery/jquery.js "$shared/sphinx/_static/jquery.js"
for doc in python3-doc python3.11-doc; do
    printf '%s' "$doc" >"$docs/$doc/html/index.html"
    ln -s "$shared/sphinx/_static" "$docs/$doc/html/_static"
done
ln -s .. "$docs/python3-doc/html/up"
ln -s missing.html "$docs/gone.html"
printf '%s\n' "$FERNCOVE_API_KEY" >"$shared/ferncove.key"
chmod 600 "$shared/ferncove.key"
ln -s "$shared/ferncove.key" "$docs/key.txt"
run --key-file "$shared/ferncove.key" push "$docs"
expect_status 0 "push of the doc folders without -L"
grep -qx "ferncove: skipped python3-doc/html/_static: a link that leads out of the folder" "$work/err" ||
    fail "without -L: $(cat "$work/err")"
[ -e "$stored/python3-doc/html/_static" ] && fail "without -L, a link out of the folder was followed"
run --key-file "$shared/ferncove.key" push -L "$docs" --dry-run
expect_status 0 "dry run of the doc folders with -L"
grep -qx "  upload python3.11-doc/html/_static/jquery.js (6 B)" "$work/out" ||
    fail "the dry run does not show the followed files: $(cat "$work/out")"
run --key-file "$shared/ferncove.key" push --follow-links "$docs"
expect_status 0 "push of the doc folders with -L"
for doc in python3-doc python3.11-doc; do
    [ "$(cat "$stored/$doc/html/_static/jquery.js")" = jquery ] || fail "$doc's jquery.js did not arrive"
    [ "$(cat "$stored/$doc/html/_static/basic.css")" = css ] || fail "$doc's basic.css did not arrive"
done
grep -qx "ferncove: skipped python3-doc/html/up: a link to a folder it lies in (a loop, not followed)" "$work/err" ||
    fail "the loop: $(cat "$work/err")"
grep -qx "ferncove: skipped gone.html: a link that leads nowhere" "$work/err" || fail "dangling: $(cat "$work/err")"
grep -qx "ferncove: skipped key.txt: holds the API key" "$work/err" || fail "the key: $(cat "$work/err")"
[ -e "$stored/key.txt" ] && fail "the key file was published through a link"

finish 'local files'
