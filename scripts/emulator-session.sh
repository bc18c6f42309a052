# Shell functions for running the ferncove tool against a local emulator.
# Sourced by scripts/demo.sh, scripts/ci-package.sh and the end-to-end test;
# expects BUILD to name a build tree configured with -DFERNCOVE_BUILD_TOOLS=ON,
# or EMULATOR and TOOL to name the emulator and the tool to run (then the
# caller sets STEER after start_emulator).
#
#   start_emulator STATE_DIR [OPTION...]
#                                      start it on a free loopback port with
#                                      the sites named in $SITES; sets
#                                      FERNCOVE_CONNECT_TO, FERNCOVE_CAINFO,
#                                      STEER, EXPORTS (the export lines it
#                                      printed, for another shell), and
#                                      PREVIEW when it was started with
#                                      --preview-port
#   site_preview NAME                  print the address of site NAME's
#                                      preview on a port of its own
#   await_announcement FILE LOG        wait until the emulator started as
#                                      $EMULATOR_PID, its output going to
#                                      FILE and its errors to LOG, listens
#   stop_emulator                      stop it
#   open_session                       make a scratch folder, $work, and set
#                                      the traps (exit, Ctrl-C, TERM) that
#                                      stop the emulator and remove the
#                                      folder (a caller that sets its own
#                                      trap calls stop_emulator)
#   fc ARGS...                         run the ferncove tool, steered to it
#   fail MESSAGE                       tell a failed check and count it in
#                                      $failures; the caller ends with status
#                                      1 when it is not 0

EMULATOR_PID=""

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

start_emulator() {
    state=$1
    shift
    mkdir -p "$state"
    for site in $SITES; do
        set -- "$@" --add-site "$site"
    done
    announce="$state/announce"
    : >"$announce"
    "${EMULATOR:-$BUILD/tools/emulator/ferncove-emulator}" --state "$state" --port 0 "$@" \
        >"$announce" 2>"$state/emulator.log" &
    EMULATOR_PID=$!
    await_announcement "$announce" "$state/emulator.log"
    # listening 127.0.0.1:PORT ca=/path/ca.pem
    line=$(grep '^listening ' "$announce")
    address=${line#listening }
    address=${address%% *}
    export FERNCOVE_CONNECT_TO="$address"
    export FERNCOVE_CAINFO="${line##*ca=}"
    PREVIEW=$(sed -n 's/^preview //p' "$announce")
    EXPORTS=$(grep '^export ' "$announce" || true)
    STEER="${BUILD:-}/tools/steer/libferncove-steer.so"
}

site_preview() {
    # site-preview NAME http://127.0.0.1:SITE_PORT/ http://NAME.localhost:PORT/
    sed -n "s/^site-preview $1 \([^ ]*\) .*/\1/p" "$announce"
}

await_announcement() {
    tries=0
    until grep -q '^listening ' "$1"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 300 ] || ! kill -0 "$EMULATOR_PID" 2>/dev/null; then
            echo "the emulator did not start:" >&2
            cat "$2" >&2
            return 1
        fi
        sleep 0.1
    done
}

stop_emulator() {
    if [ -n "$EMULATOR_PID" ]; then
        kill -TERM "$EMULATOR_PID" 2>/dev/null || true
        wait "$EMULATOR_PID" 2>/dev/null || true
        EMULATOR_PID=""
    fi
}

open_session() {
    work=$(mktemp -d)
    trap close_session EXIT
    # A Ctrl-C or a TERM ends the session as an exit does.
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

close_session() {
    stop_emulator
    rm -rf "$work"
}

# The steering preload goes only into the tool's own process. An address
# sanitizer build's runtime would take a preloaded library for a broken
# link order, so that check is relaxed for these runs alone.
fc() {
    ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0" \
        LD_PRELOAD="$STEER" "${TOOL:-$BUILD/tools/cli/ferncove}" "$@"
}
