#!/bin/sh
# The tool against the local emulator: local files and folders that cannot
# be read are named, for a dry run too.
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

finish 'local files'
