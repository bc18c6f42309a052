#!/bin/sh
# The tool against the local emulator: local files and folders that cannot
# be read are named, for a dry run too; the API key is never sent as a
# file.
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

finish 'local files'
