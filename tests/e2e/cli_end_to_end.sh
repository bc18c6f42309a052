#!/bin/sh
# The ferncove tool and the library against the local emulator, as a user
# would run them: push a folder, read it back, delete, and be refused.
# Usage: cli_end_to_end.sh BUILD_DIR
set -eu
BUILD=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/emulator-session.sh"

work=$(mktemp -d)
cleanup() {
    stop_emulator
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# Runs the tool; keeps its exit status, stdout and stderr for checks.
run() {
    status=0
    fc "$@" >"$work/out" 2>"$work/err" || status=$?
}

expect_status() {
    [ "$status" -eq "$1" ] || fail "$2: exit status $status, expected $1 ($(cat "$work/err"))"
}

SITES="alpha"
start_emulator "$work/state"
export FERNCOVE_API_KEY="$(cat "$work/state/keys/alpha.key")"
stored="$work/state/sites/alpha/files"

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

# A wrong key: listing fails in transfer (the service answers 401), an
# upload is refused with the service's own message.
FERNCOVE_API_KEY=wrong run list
expect_status 2 "list with a wrong key"
grep -q 'list failed' "$work/err" || fail "list with a wrong key: message '$(cat "$work/err")'"
FERNCOVE_API_KEY=wrong run upload "$local_site/index.html"
expect_status 3 "upload with a wrong key"
grep -q 'invalid API key' "$work/err" || fail "upload with a wrong key: message '$(cat "$work/err")'"

# No key at all: nothing is sent.
FERNCOVE_API_KEY= run list
expect_status 6 "list without a key"

# A destination that would leave the site's folder is refused by the
# service, and nothing lands outside it.
run upload "$local_site/index.html=../escaped.html"
expect_status 3 "upload to ../"
[ ! -e "$work/state/sites/alpha/escaped.html" ] || fail "an escaping path was written"

if [ "$failures" -ne 0 ]; then
    echo "$failures end-to-end checks failed" >&2
    exit 1
fi
echo "all end-to-end checks passed"
