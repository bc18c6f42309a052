#!/bin/sh
# The ferncove tool against a local emulator, through the real library with
# every TLS check on: installs what is missing, builds, starts the emulator
# on a free loopback port, runs a short session and stops the emulator.
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}

scripts/install-deps.sh >&2
cmake -S . -B "$BUILD" -DFERNCOVE_BUILD_TESTS=ON -DFERNCOVE_BUILD_TOOLS=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target ferncove-cli ferncove-emulator ferncove-steer >/dev/null

. scripts/emulator-session.sh

work=$(mktemp -d)
cleanup() {
    stop_emulator
    rm -rf "$work"
}
trap cleanup EXIT

SITES=demo
start_emulator "$work/state"
cp "$work/state/keys/demo.key" "$work/demo.key"
# The tool's record of what it pushed stays in the scratch folder.
export XDG_STATE_HOME="$work/state-home"
echo "emulator listening on $FERNCOVE_CONNECT_TO (CA $FERNCOVE_CAINFO)"

# A small site: a page, a stylesheet, a binary image, a page in a subfolder,
# and a dot-file that push leaves out.
site="$work/my-site"
mkdir -p "$site/images" "$site/blog"
cat >"$site/index.html" <<'HTML'
<!doctype html>
<html><head><link rel="stylesheet" href="style.css"><title>Demo</title></head>
<body><h1>Hello from the emulator</h1><img src="images/logo.png"><a href="blog/first.html">Blog</a></body></html>
HTML
printf 'body { font-family: sans-serif; }\nh1 { color: #2a6; }\n' >"$site/style.css"
# A 1x1 PNG: binary, zero bytes included.
printf '\211PNG\r\n\032\n\000\000\000\rIHDR\000\000\000\001\000\000\000\001\010\006\000\000\000\037\025\304\211\000\000\000\rIDATx\332c\370\017\000\001\001\001\000\030\335\215\260\000\000\000\000IEND\256B`\202' >"$site/images/logo.png"
printf '<p>First post.</p>\n' >"$site/blog/first.html"
printf 'not for the site\n' >"$site/.notes"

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
if [ "$status" -ne 3 ]; then
    echo "demo: a wrong key should have been refused with exit status 3" >&2
    exit 1
fi
echo
echo "demo finished"
