#!/bin/sh
# The emulator, the preload and the tool as `cmake --install` puts them
# under a prefix of their own: the emulator finds the installed preload
# from its own folder and prints the lines that point a shell at it; pasted,
# they give a working session with the installed tool. Restarted, it names
# the key files of the sites it already has. Copied where no preload is
# found, it prints no export line at all.
# Usage: installed_emulator.sh BUILD_DIR
set -eu
BUILD=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../scripts/emulator-session.sh"

work=$(mktemp -d)
emulator=""
cleanup() {
    [ -z "$emulator" ] || { kill -TERM "$emulator" 2>/dev/null || true; wait "$emulator" 2>/dev/null || true; }
    rm -rf "$work"
}
trap cleanup EXIT

prefix="$work/root/opt/fc"
for component in lib cli devtools; do
    cmake --install "$BUILD" --prefix "$prefix" --component "$component" >/dev/null
done
installed_preload=$(find "$prefix" -name libferncove-steer.so)
[ -n "$installed_preload" ] || { echo "the install holds no libferncove-steer.so" >&2; exit 1; }
libdir=$(dirname "$(find "$prefix" -name 'libferncove.so.*' | head -n 1)")

# Starts PROGRAM with the state folder and more options; waits for its
# "listening" line, with what it printed before it in $work/announce.
start() {
    program=$1
    shift
    : >"$work/announce"
    "$program" --state "$work/state" --port 0 "$@" >"$work/announce" 2>>"$work/emulator.log" &
    emulator=$!
    EMULATOR_PID=$emulator
    await_announcement "$work/announce" "$work/emulator.log" || exit 1
}
stop() {
    kill -TERM "$emulator"
    wait "$emulator" || fail "the emulator's exit status after SIGTERM: $?"
    emulator=""
}

start "$prefix/bin/ferncove-emulator" --add-site alpha
grep -qxF "export LD_PRELOAD=$installed_preload" "$work/announce" ||
    fail "no export line for the installed preload: $(cat "$work/announce")"

# The lines as a user pastes them, then the installed tool.
mkdir "$work/site"
printf '<h1>home</h1>\n' >"$work/site/index.html"
(
    eval "$(grep '^export ' "$work/announce")"
    export ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0"
    export LD_LIBRARY_PATH="$libdir" XDG_STATE_HOME="$work/xdg"
    key="$work/state/keys/alpha.key"
    "$prefix/bin/ferncove" --key-file "$key" push "$work/site" &&
        "$prefix/bin/ferncove" --key-file "$key" list
) >"$work/session" 2>&1 || fail "the session through the installed emulator: $(cat "$work/session")"
tail -n 1 "$work/session" | grep -qx index.html || fail "the listing after the push: $(cat "$work/session")"
cmp -s "$work/site/index.html" "$work/state/sites/alpha/files/index.html" ||
    fail "the emulator does not hold the pushed file"
stop

start "$prefix/bin/ferncove-emulator"
grep -qxF "site alpha key-file=$work/state/keys/alpha.key" "$work/announce" ||
    fail "a restart does not name the existing site's key file: $(cat "$work/announce")"
stop

# Where no preload is found, no export line, only why.
mkdir -p "$work/elsewhere/bin"
cp "$prefix/bin/ferncove-emulator" "$work/elsewhere/bin/"
start "$work/elsewhere/bin/ferncove-emulator"
! grep -q '^export ' "$work/announce" || fail "export lines without a preload: $(cat "$work/announce")"
grep -q '^# the steering preload is at neither ' "$work/announce" ||
    fail "no reason given for the missing export lines: $(cat "$work/announce")"
stop

if [ "$failures" -ne 0 ]; then
    echo "$failures checks of the installed emulator failed" >&2
    exit 1
fi
echo "the installed emulator finds its preload"
