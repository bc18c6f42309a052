#!/bin/sh
# The tool against the local emulator on a terminal: stdout and stderr on a
# pseudo-terminal, the bytes played as a terminal plays them. The progress
# line never stays on screen once the push is over, every other line (the
# summary, a notice, a failure, a watch's round line) starts a line of its
# own, and no progress frame is written twice in a row.
# Usage: cli_screen.sh BUILD_DIR (PTY_SCREEN names the pty_screen program)
BUILD=$1
. "$(cd "$(dirname "$0")" && pwd)/e2e_head.sh"
pty_screen=${PTY_SCREEN:-$BUILD/tools/tests/e2e/pty_screen}

# Runs the tool on a terminal of its own: what the terminal shows at the
# end goes to $work/screen, the bytes written to $work/raw, and the
# driver's complaints (a frame written twice in a row, a sequence it
# cannot play) to $work/driver.
on_terminal() {
    status=0
    "$pty_screen" --raw "$work/raw" -- env LD_PRELOAD="$STEER" \
        ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0" \
        "$BUILD/tools/cli/ferncove" "$@" >"$work/screen" 2>"$work/driver" || status=$?
    cp "$work/screen" "$work/err" # for expect_status
}

# The screen is exactly lines matching the extended regular expressions
# given, one each, in order; watch round lines' clock reads HH:MM:SS.
shows() {
    label=$1
    shift
    sed -E 's/^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] /HH:MM:SS /' "$work/screen" >"$work/shown"
    matched=1
    [ "$(wc -l <"$work/shown")" -eq $# ] || matched=0
    n=0
    for pattern in "$@"; do
        n=$((n + 1))
        sed -n "${n}p" "$work/shown" | grep -Eqx -- "$pattern" || matched=0
    done
    [ "$matched" -eq 1 ] || fail "$label: the terminal shows:
$(cat "$work/shown")"
    [ ! -s "$work/driver" ] || fail "$label: $(cat "$work/driver")"
}

# The progress line was drawn at all, so that the check of what is left of
# it means something.
drew_progress() {
    LC_ALL=C grep -aq "$(printf '\r')ferncove: [0-9]*/[0-9]* files, " "$work/raw" ||
        fail "$1: no progress line was drawn: $(od -c "$work/raw" | head)"
}

folder="$work/site"
mkdir -p "$folder/css"
printf '<h1>home</h1>\n' >"$folder/index.html"
printf 'h1{}' >"$folder/css/main.css"
printf 'about' >"$folder/about.html"
ln -s nowhere "$folder/dangling"

# ---------------------------------------------------------------------------
# A push: the summary alone, with the link's notice above it.
on_terminal push "$folder"
expect_status 0 "push on a terminal"
shows "push on a terminal" 'ferncove: skipped dangling: .*' 'uploaded 3 files \(23 B\)' \
    '1 link left out'
drew_progress "push on a terminal"

# Nothing to send.
on_terminal push "$folder"
expect_status 0 "push of nothing on a terminal"
shows "push of nothing on a terminal" 'ferncove: skipped dangling: .*' \
    'uploaded 0 files \(0 B\), 3 unchanged' '1 link left out'
drew_progress "push of nothing on a terminal"

# Lines told while the progress line stands (each request's, with
# --verbose) each start a line of their own, and it is drawn again below
# them until the push is over.
printf 'h2{}' >"$folder/css/main.css"
on_terminal push --verbose "$folder"
expect_status 0 "push --verbose on a terminal"
shows "push --verbose on a terminal" 'ferncove: skipped dangling: .*' \
    'ferncove: request 1: 1 file, 4 B: uploaded' 'ferncove:   css/main.css \(4 B\)' \
    'ferncove: unchanged about.html' 'ferncove: unchanged index.html' \
    'uploaded 1 file \(4 B\), 2 unchanged' '1 link left out'
drew_progress "push --verbose on a terminal"
# In the bytes, CR as R, LF as N, ESC as E: the request's last line ends,
# and the progress line is drawn below it.
LC_ALL=C tr '\r\n\033' RNE <"$work/raw" |
    LC_ALL=C grep -aq 'ferncove:   css/main.css (4 B)RNRferncove: [01]/1 files, ' ||
    fail "push --verbose: the progress line is not drawn again below the request's lines"

# ---------------------------------------------------------------------------
# A watch: its first round's progress line is gone once the round line is
# printed, and so is it for a round that sent nothing.
watch_on_terminal() {
    rm -f "$work/raw"
    "$pty_screen" --raw "$work/raw" -- env LD_PRELOAD="$STEER" \
        ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0" \
        "$BUILD/tools/cli/ferncove" push "$@" --watch >"$work/screen" 2>"$work/driver" &
    driver=$!
    await raw_holds ' uploaded ' || fail "watch: no first round: $(cat "$work/raw")"
    kill -TERM "$driver"
    status=0
    wait "$driver" || status=$?
    cp "$work/screen" "$work/err"
}
raw_holds() { LC_ALL=C grep -aq "$1" "$work/raw"; }
watch_on_terminal "$folder"
expect_status 143 "push --watch on a terminal, stopped"
shows "push --watch of nothing on a terminal" "ferncove: watching $folder \\(Ctrl-C stops\\)" \
    'ferncove: skipped dangling: .*' 'HH:MM:SS uploaded 0 files \(0 B\); 3 unchanged' \
    'ferncove: stopped by SIGTERM' \
    'ferncove: the watch ran 1 round: uploaded 0 files \(0 B\), deleted 0 paths'
drew_progress "push --watch of nothing on a terminal"

FERNCOVE_API_KEY=$beta_key watch_on_terminal "$folder"
expect_status 143 "push --watch to beta on a terminal, stopped"
shows "push --watch on a terminal" "ferncove: watching $folder \\(Ctrl-C stops\\)" \
    'ferncove: skipped dangling: .*' \
    'HH:MM:SS uploaded 3 files \(23 B\): about.html, css/main.css, index.html; 0 unchanged' \
    'ferncove: stopped by SIGTERM' \
    'ferncove: the watch ran 1 round: uploaded 3 files \(23 B\), deleted 0 paths'
drew_progress "push --watch on a terminal"

# ---------------------------------------------------------------------------
# A failure while the progress line stands takes its place: an emulator
# that takes no request body over 2000 bytes refuses the upload of
# large.css, which is told as it comes, the rest still sent.
rm "$folder/dangling"
head -c 5000 /dev/zero | tr '\0' x >"$folder/large.css"
stop_emulator
SITES=alpha
start_emulator "$work/small" --max-request-bytes 2000
export FERNCOVE_API_KEY="$(cat "$work/small/keys/alpha.key")"
on_terminal push --retries 0 "$folder"
expect_status 3 "a failed push on a terminal"
shows "a failed push on a terminal" 'ferncove: refused large.css: .*' \
    'ferncove: upload of large.css refused by the service: .*; everything else was sent' \
    'ferncove: uploaded 3 of 4 files \(23 B\) before the failure; nothing deleted'
drew_progress "a failed push on a terminal"

finish 'screen'
