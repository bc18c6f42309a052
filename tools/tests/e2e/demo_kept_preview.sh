#!/bin/sh
# The demo's kept preview looks right: scripts/demo.sh --keep runs its
# session with the tools built in BUILD_DIR, and while it waits for Enter
# its site is walked over the site's own preview port with a plain client
# (curl, no host name to resolve): every link and image of every page
# leads to a file that is there, and the logo is a visible image, not a
# pixel. Then Enter ends the demo.
#   demo_kept_preview.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/../../.." && pwd)
tmp=$(mktemp -d)
demo=""
finish() {
    if [ -n "$demo" ]; then
        kill -TERM "$demo" 2>/dev/null || true
        wait "$demo" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap finish EXIT
fail() {
    echo "demo_kept_preview: $*" >&2
    echo "--- what the demo printed:" >&2
    cat "$tmp/out" >&2
    exit 1
}

mkfifo "$tmp/enter"
sh "$repo/scripts/demo.sh" --keep --built "$build" <"$tmp/enter" >"$tmp/out" 2>&1 &
demo=$!
exec 3>"$tmp/enter" # the demo's stdin, held open until Enter

# Bounded only against a hang: the session is a few requests.
tries=0
until grep -q '^Press Enter' "$tmp/out"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 1200 ] || ! kill -0 "$demo" 2>/dev/null; then
        fail "the demo did not come to keep its preview"
    fi
    sleep 0.1
done
# "preview of the demo site: http://127.0.0.1:PORT/ (in a browser also ...)"
site=$(sed -n 's|^preview of the demo site: \(http://127\.0\.0\.1:[0-9]*/\) .*|\1|p' "$tmp/out")
[ -n "$site" ] || fail "no address of the site's own port"

get() { # PATH: the status and content type; the body in $tmp/body
    curl -q --noproxy '*' --silent --max-time 60 -o "$tmp/body" \
        -w '%{http_code} %{content_type}' "$site${1#/}"
}

# Every page reached from /, each link taken as the browser would: a
# root-relative one from the site's root, another from the page's folder.
seen=" "
queue="/"
while [ -n "$queue" ]; do
    # shellcheck disable=SC2086
    set -- $queue
    path=$1
    shift
    queue="$*"
    case $seen in *" $path "*) continue ;; esac
    seen="$seen$path "
    answer=$(get "$path")
    [ "${answer%% *}" = 200 ] || fail "$path, linked from the site, answers $answer"
    case $answer in *text/html*) ;; *) continue ;; esac
    # shellcheck disable=SC2013 # a link of the demo's holds no space
    for link in $(grep -o -E '(href|src)="[^"]*"' "$tmp/body" | sed -E 's/^[a-z]+="(.*)"$/\1/'); do
        case $link in
        *:* | //*) fail "$path links outside the site: $link" ;;
        /*) queue="$queue $link" ;;
        *) queue="$queue ${path%/*}/$link" ;;
        esac
    done
done
for expected in / /style.css /images/logo.png /blog/first.html; do
    case $seen in *" $expected "*) ;; *) fail "the walk never reached $expected (it saw:$seen)" ;; esac
done
# What the demo deleted is gone, and nothing linked to it.
answer=$(get /blog/draft.html)
[ "${answer%% *}" = 404 ] || fail "the deleted draft answers $answer"

# The logo's size, from its PNG header: width and height, 4 bytes each.
answer=$(get /images/logo.png)
[ "$answer" = "200 image/png" ] || fail "the logo answers $answer"
# shellcheck disable=SC2046
set -- $(od -An -tu1 -j16 -N8 "$tmp/body")
width=$(($1 * 16777216 + $2 * 65536 + $3 * 256 + $4))
height=$(($5 * 16777216 + $6 * 65536 + $7 * 256 + $8))
if [ "$width" -lt 32 ] || [ "$height" -lt 32 ]; then
    fail "the logo is ${width}x${height} pixels: too small to see"
fi

echo >&3
exec 3>&-
status=0
wait "$demo" || status=$?
demo=""
[ "$status" -eq 0 ] || fail "the demo ended with status $status after Enter"
grep -q '^demo finished$' "$tmp/out" || fail "the demo did not finish"
