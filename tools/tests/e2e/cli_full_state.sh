#!/bin/sh
# The tool against the local emulator: a state folder on a full file
# system still deploys. The record cannot be updated: that is said once,
# the record is removed, everything is sent and nothing is recorded; a
# later push, with room again, trusts nothing the record said before.
# Usage: cli_full_state.sh BUILD_DIR
# The small file system is a tmpfs in a mount namespace of the test's own,
# which takes root (as in CI); elsewhere the test is skipped (status 77).
BUILD=$1
if [ -z "${FERNCOVE_OWN_MOUNTS:-}" ]; then
    if [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
        FERNCOVE_OWN_MOUNTS=1 exec unshare -m --propagation private sh "$0" "$@"
    fi
    echo "skipped: a tmpfs of the test's own needs root and unshare -m" >&2
    exit 77
fi
. "$(cd "$(dirname "$0")" && pwd)/e2e_head.sh"

full="$work/full"
mkdir -p "$full"
mount -t tmpfs -o size=256k,mode=0700 ferncove-test "$full"
trap 'umount "$full"; cleanup' EXIT
export XDG_STATE_HOME="$full"
record_line='cannot update the record of pushed files'
# Fills the file system: not one more byte can be written.
fill() {
    dd if=/dev/zero of="$full/filler" bs=4096 2>/dev/null || true
    if printf 'x' >"$full/probe" 2>/dev/null; then
        echo "set-up failed: the tmpfs is not full" >&2
        exit 1
    fi
}
room() { rm -f "$full/filler" "$full/probe"; }
said_once() {
    [ "$(grep -c "$record_line" "$work/err")" -eq 1 ] || fail "$1: not said once: $(cat "$work/err")"
}

make_rec_folder
set_up push "$rec"
ls "$full/ferncove/" | grep -q '\.json$' || { echo "set-up failed: no record" >&2; exit 1; }

# A push whose record holds the file it changes.
fill
printf 'A' >"$rec/a.html"
run push "$rec"
expect_status 0 "push with the state folder full"
said_once "push with the state folder full"
grep -q "$record_line .*: No space left on device; it is removed" "$work/err" ||
    fail "the reason is not given: $(cat "$work/err")"
[ "$(cat "$stored/a.html")" = A ] || fail "the changed file did not arrive"
ls "$full/ferncove/" | grep -q '\.json$' && fail "the record was left: $(ls "$full/ferncove")"

run push "$rec" --full
expect_status 0 "push --full with the state folder full"
grep -qx 'uploaded 3 files (3 B)' "$work/out" || fail "push --full: $(cat "$work/out")"

# With room again, the file set back to what the old record held is sent:
# the site holds "A".
room
printf 'a' >"$rec/a.html"
run push "$rec"
expect_status 0 "push with room again"
[ "$(cat "$stored/a.html")" = a ] || fail "the record's old entry was trusted: the site holds $(cat "$stored/a.html")"
grep -q "$record_line" "$work/err" && fail "with room again: $(cat "$work/err")"
set_up push "$rec" # records all three

# upload and delete write the record too.
fill
printf 'C' >"$rec/c.html"
run upload "$rec/c.html"
expect_status 0 "upload with the state folder full"
said_once "upload with the state folder full"
[ "$(cat "$stored/c.html")" = C ] || fail "upload: the file did not arrive"
room
set_up push "$rec"
fill
run delete c.html
expect_status 0 "delete with the state folder full"
said_once "delete with the state folder full"
[ -e "$stored/c.html" ] && fail "delete: the path is still on the site"
room
run push "$rec"
expect_status 0 "push after the deletion"
[ "$(cat "$stored/c.html")" = C ] || fail "a deleted path was taken as held"

# A read-only state folder: the record can be neither updated nor
# removed; the push still deploys, and says how to mend the record.
set_up push "$rec"
mount -o remount,ro "$full"
printf 'R' >"$rec/a.html"
run push "$rec"
expect_status 0 "push with the state folder read-only"
grep -q "cannot write the record of pushed files .*; it cannot be removed either: push --full once it can be written" "$work/err" ||
    fail "read-only: $(cat "$work/err")"
[ "$(cat "$stored/a.html")" = R ] || fail "read-only: the changed file did not arrive"
mount -o remount,rw "$full"

# push --watch: each round deploys; the record's state is said once.
rounds_said() { [ -f "$work/w.out" ] && [ "$(grep -c uploaded "$work/w.out")" -ge "$1" ]; }
set_up push "$rec"
fill
printf 'W' >"$rec/a.html"
env --default-signal=INT LD_PRELOAD="$STEER" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0" \
    "$BUILD/tools/cli/ferncove" push "$rec" --watch >"$work/w.out" 2>"$work/w.err" &
tool=$!
await rounds_said 1 || fail "watch: no first round: $(cat "$work/w.err")"
[ "$(cat "$stored/a.html")" = W ] || fail "watch: the first round did not deploy"
printf 'X' >"$rec/a.html"
await rounds_said 2 || fail "watch: no second round: $(cat "$work/w.err")"
[ "$(cat "$stored/a.html")" = X ] || fail "watch: the second round did not deploy"
kill -INT "$tool"
status=0
wait "$tool" || status=$?
expect_status 130 "the watch stopped"
grep -q 'round failed' "$work/w.err" && fail "watch: a round failed: $(cat "$work/w.err")"
[ "$(grep -c "$record_line" "$work/w.err")" -eq 1 ] || fail "watch: not said once: $(cat "$work/w.err")"
room

finish 'full state folder'
