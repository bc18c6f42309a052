#!/bin/sh
# The ferncove tool against a local emulator, through the real library with
# every TLS check on: installs what is missing, builds what the session
# runs, starts the emulator on a free loopback port, runs a short session
# and stops the emulator. With --keep the emulator and the site's preview
# stay up after the session, for a browser and another shell, until Enter
# or Ctrl-C. With --built DIR it builds nothing and runs what is already
# built in DIR (another preset's folder, such as build-sanitize).
#   scripts/demo.sh [--keep] [--built DIR]
set -eu
cd "$(dirname "$0")/.."
BUILD=build # the plain preset's folder

usage() {
    echo "usage: scripts/demo.sh [--keep] [--built DIR]" >&2
    exit 2
}
keep=false
built=""
while [ $# -gt 0 ]; do
    case $1 in
    --keep) keep=true ;;
    --built)
        [ $# -ge 2 ] || usage
        built=$2
        shift
        ;;
    *) usage ;;
    esac
    shift
done

# Only what the session runs: the library, the tool, the emulator and the
# preload; the tests are left for scripts/test.sh. The build's own output
# goes to a log, shown when it fails.
build_demo() {
    scripts/install-deps.sh
    if [ -f "$BUILD/CMakeCache.txt" ]; then
        echo "building the library, the ferncove tool, the emulator and the preload in $BUILD/"
    else
        echo "building the library, the ferncove tool, the emulator and the preload in $BUILD/" \
            "(the first time, a minute or two)"
    fi
    started=$(date +%s)
    mkdir -p "$BUILD"
    log=$BUILD/demo-build.log
    if ! { cmake -S . --preset plain &&
        cmake --build "$BUILD" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
            --target ferncove-cli ferncove-emulator ferncove-steer; } >"$log" 2>&1; then
        cat "$log" >&2
        echo "demo: the build failed (its log is above, and in $log)" >&2
        exit 1
    fi
    echo "built in $(($(date +%s) - started)) s"
}

if [ -n "$built" ]; then
    BUILD=$built
else
    build_demo
fi

. scripts/emulator-session.sh

open_session

SITES=demo
start_emulator "$work/state" --preview-port 0
cp "$work/state/keys/demo.key" "$work/demo.key"
# The tool's record of what it pushed stays in the scratch folder.
export XDG_STATE_HOME="$work/state-home"
# The site's own port opens in any client; its NAME.localhost address, in
# a browser.
preview="$(site_preview demo) (in a browser also http://demo.localhost:${PREVIEW##*:}/)"
echo "emulator listening on $FERNCOVE_CONNECT_TO (CA $FERNCOVE_CAINFO)"
if $keep; then
    echo "preview of the demo site: $preview"
else
    echo "preview of the demo site, while the demo runs: $preview" \
        "(scripts/demo.sh --keep keeps it up afterwards)"
fi

site="$work/my-site"
sh scripts/demo-site.sh "$site"

# Paths in the session are shown relative to the scratch folder.
BUILD=$(cd "$BUILD" && pwd)
STEER=$(cd "$(dirname "$STEER")" && pwd)/$(basename "$STEER")
cd "$work"

show() {
    printf '\n$ %s\n' "$*"
    shift # the word "ferncove"
    fc "$@"
}

show ferncove --key-file demo.key push my-site
show ferncove --key-file demo.key list
show ferncove info demo
# A draft no page links to: the kept preview's links all lead somewhere.
show ferncove --key-file demo.key delete blog/draft.html
show ferncove --key-file demo.key list

# The stored image is the local one, byte for byte.
cmp my-site/images/logo.png state/sites/demo/files/images/logo.png

printf '\n$ FERNCOVE_API_KEY=wrong-key ferncove upload my-site/index.html\n'
status=0
FERNCOVE_API_KEY=wrong-key fc upload my-site/index.html || status=$?
echo "(exit status $status)"
if [ "$status" -ne 6 ]; then
    echo "demo: a wrong key should have been refused with exit status 6" >&2
    exit 1
fi
echo
echo "demo finished"

if $keep; then
    echo
    echo "The emulator is still running, with its preview at $preview"
    echo "To use it from another shell, paste these lines there:"
    printf "export FERNCOVE_CONNECT_TO='%s'\n" "$FERNCOVE_CONNECT_TO"
    printf "export FERNCOVE_CAINFO='%s'\n" "$FERNCOVE_CAINFO"
    printf "export LD_PRELOAD='%s'\n" "$STEER"
    echo "then, for example: $BUILD/tools/cli/ferncove --key-file $work/demo.key list"
    echo "Press Enter (or Ctrl-C) to stop it and remove $work."
    read -r _ || true
fi
