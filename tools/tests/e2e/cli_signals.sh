#!/bin/sh
# The tool against the local emulator: stop signals end a push between
# requests, said in text and in JSON.
# Usage: cli_signals.sh BUILD_DIR
BUILD=$1
. "$(cd "$(dirname "$0")" && pwd)/e2e_head.sh"

# Stop signals end a push between requests, for certain: the emulator is
# held while the tool's first request (the listing) waits in its listen
# queue, the signal is sent, and only then is the emulator let go: the
# listing runs to its end and no upload starts.
listen_queue() {
    port_hex=$(printf '%04X' "${FERNCOVE_CONNECT_TO##*:}")
    awk -v p=":$port_hex" '$4 == "0A" && substr($2, length($2) - 4) == p { split($5, q, ":"); print q[2] }' \
        /proc/net/tcp | head -n 1
}
signal_case() {
    signal=$1
    expected=$2
    name=$3
    rm -rf "$beta/sig"
    mkdir -p "$work/sig/sig"
    for n in 1 2 3; do printf '%s' "$n" >"$work/sig/sig/s$n.txt"; done
    kill -STOP "$EMULATOR_PID"
    # A background job of a script starts with SIGINT ignored; env gives the
    # tool the default back, as a terminal would. The preload is for the
    # tool alone, as in fc.
    env --default-signal=INT FERNCOVE_API_KEY="$beta_key" LD_PRELOAD="$STEER" \
        ASAN_OPTIONS="${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0" \
        "$BUILD/tools/cli/ferncove" --json push "$work/sig" --max-files 1 >"$work/out" 2>"$work/err" &
    tool=$!
    tries=0
    until [ "$(listen_queue)" = 00000001 ] || [ "$tries" -gt 600 ]; do
        tries=$((tries + 1))
        sleep 0.05
    done
    kill "-$signal" "$tool"
    kill -CONT "$EMULATOR_PID"
    status=0
    wait "$tool" || status=$?
    expect_status "$expected" "push stopped by $signal"
    grep -q "stopped by $name; no further request was started" "$work/err" || fail "$signal: $(cat "$work/err")"
    grep -q '^ferncove: uploaded 0 of 3 files (0 B) before stopping; nothing deleted$' "$work/err" ||
        fail "$signal: no summary: $(cat "$work/err")"
    grep -q "\"status\": $expected" "$work/out" || fail "$signal: no JSON summary: $(cat "$work/out")"
    [ ! -e "$beta/sig" ] || fail "$signal: a request was started after the signal"
}
signal_case TERM 143 SIGTERM
signal_case INT 130 SIGINT

finish 'signals'
