#!/bin/sh
# The C example of README.md, built as printed, run against the emulator
# through the steering preload: with a wrong key it prints the site's hits
# and, on stderr, the result code of each call that failed, and exits 1;
# with the site's key, and the files it uploads and deletes in place, every
# call succeeds, nothing is printed on stderr and it exits 0.
# Usage: readme_example.sh BUILD_DIR EXAMPLE (the test readme_example builds it)
set -eu
BUILD=$1
example=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../scripts/emulator-session.sh"

open_session
SITES=mysite
start_emulator "$work/state"
# The tool's record of what it pushed stays inside the test's folder.
export XDG_STATE_HOME="$work/xdg"
key_file="$work/state/keys/mysite.key"

# Runs the example in FOLDER with the key KEY, steered to the emulator.
run_example() {
    status=0
    (cd "$1" && FERNCOVE_API_KEY=$2 TOOL=$example fc) >"$work/out" 2>"$work/err" || status=$?
}

mkdir "$work/empty"
run_example "$work/empty" not-the-key
[ "$status" -eq 1 ] || fail "with a wrong key: exit status $status, expected 1"
grep -qx 'mysite: [0-9]* hits' "$work/out" || fail "with a wrong key, stdout: $(cat "$work/out")"
printf '%s: result code 2\n' ferncove_list ferncove_upload ferncove_delete >"$work/expected"
cmp -s "$work/err" "$work/expected" || fail "with a wrong key, stderr: $(cat "$work/err")"

# What the example deletes is on the site, and what it uploads is at hand.
mkdir -p "$work/old/drafts" "$work/here/public"
printf 'old' >"$work/old/old.html"
printf 'notes' >"$work/old/drafts/notes.txt"
fc --key-file "$key_file" push "$work/old" >/dev/null
printf '<h1>home</h1>\n' >"$work/here/public/index.html"
run_example "$work/here" "$(cat "$key_file")"
[ "$status" -eq 0 ] || fail "with the key: exit status $status ($(cat "$work/err"))"
[ ! -s "$work/err" ] || fail "with the key, stderr: $(cat "$work/err")"
grep -qx 'old.html' "$work/out" || fail "with the key, no listing: $(cat "$work/out")"
grep -q '"result" *: *"success"' "$work/out" || fail "with the key, no upload answer: $(cat "$work/out")"
stored="$work/state/sites/mysite/files"
cmp -s "$stored/index.html" "$work/here/public/index.html" || fail "index.html was not uploaded"
[ ! -e "$stored/old.html" ] && [ ! -e "$stored/drafts/notes.txt" ] || fail "old.html and drafts/notes.txt were not deleted"

if [ "$failures" -ne 0 ]; then
    echo "$failures checks of the README's example failed" >&2
    exit 1
fi
echo "all checks of the README's example passed"
