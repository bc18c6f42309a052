#!/bin/sh
# The ferncove tool against a local emulator, through the real library with
# every TLS check on: installs what is missing, builds, starts the emulator
# on a free loopback port, runs a short session and stops the emulator.
set -eu
cd "$(dirname "$0")/.."
BUILD=build # the plain preset's folder

scripts/build.sh plain >/dev/null

. scripts/emulator-session.sh

open_session

SITES=demo
start_emulator "$work/state" --preview-port 0
cp "$work/state/keys/demo.key" "$work/demo.key"
# The tool's record of what it pushed stays in the scratch folder.
export XDG_STATE_HOME="$work/state-home"
echo "emulator listening on $FERNCOVE_CONNECT_TO (CA $FERNCOVE_CAINFO)"
echo "preview of the demo site, while the demo runs: http://demo.localhost:${PREVIEW##*:}/"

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
show ferncove --key-file demo.key delete blog/first.html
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
