#!/bin/sh
# The demo site pushed with the ferncove tool, then loaded from the
# emulator's preview by a real browser, headless chromium: the page must come
# with its stylesheet applied and its image decoded. Without chromium the
# test is skipped (exit 77), never passed.
#   preview_in_browser.sh BUILD_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
BUILD=$1

browser=$(command -v chromium || true)
if [ -z "$browser" ]; then
    echo "SKIPPED: chromium is not installed (Debian package: chromium)"
    exit 77
fi

. "$repo/scripts/emulator-session.sh"
open_session

SITES=demo
start_emulator "$work/state" --preview-port 0
sh "$repo/scripts/demo-site.sh" "$work/my-site"
fc --key-file "$work/state/keys/demo.key" push "$work/my-site" >"$work/push.log"

# The site at its NAME.localhost origin, and on its own port, each with
# its root-relative links inside the site.
load_in_browser() { # PAGE HOST:PORT
    page=$1
    host=$2
    set -- --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
        --disable-component-update --disable-sync --no-proxy-server \
        --user-data-dir="$work/profile" --virtual-time-budget=10000 --dump-dom
    # Its sandbox refuses to start as root.
    if [ "$(id -u)" -eq 0 ]; then
        set -- "$@" --no-sandbox
    fi
    status=0
    timeout 120 "$browser" "$@" "$page" >"$work/dom.html" 2>"$work/chromium.log" || status=$?

    expected='heading colour rgb(34, 170, 102), logo 64x64'
    if [ "$status" -ne 0 ] || ! grep -qF "$expected" "$work/dom.html"; then
        echo "chromium (exit status $status) did not show $page as expected: \"$expected\""
        echo "--- page as loaded:"
        cat "$work/dom.html"
        echo "--- chromium's log:"
        tail -n 30 "$work/chromium.log"
        echo "--- the emulator's log:"
        cat "$work/state/emulator.log"
        exit 1
    fi
    # Taken from the site's own origin through root-relative links.
    for file in / /style.css /images/logo.png; do
        if ! grep -qF " preview GET $host $file 200" "$work/state/emulator.log"; then
            echo "the browser did not fetch $file from $page:"
            cat "$work/state/emulator.log"
            exit 1
        fi
    done
    echo "chromium loaded $page with its stylesheet and image"
}
load_in_browser "http://demo.localhost:${PREVIEW##*:}/" "demo.localhost:${PREVIEW##*:}"
own=$(site_preview demo)
own_host=${own#http://}
load_in_browser "$own" "${own_host%/}"
