#!/bin/sh
# The tool against the local emulator: an outage is retried as --retries
# says, and nothing gets through with the wrong CA.
# Usage: cli_outage.sh BUILD_DIR
BUILD=$1
. "$(cd "$(dirname "$0")" && pwd)/e2e_head.sh"

# An emulator whose certificate the first one's CA does not sign.
first_ca=$FERNCOVE_CAINFO
stop_emulator
start_emulator "$work/second"
export FERNCOVE_API_KEY="$(cat "$work/second/keys/alpha.key")"
emulator_log="$work/second/emulator.log"

# ---------------------------------------------------------------------------
# An outage is retried as --retries says, told once per retry: the CA of
# the first emulator does not sign this one's certificate, so no request
# ever gets through.
before=$(requests_logged)
FERNCOVE_CAINFO=$first_ca same_either_side --retries=1 list
expect_status 2 "list --retries=1 when the service cannot be reached"
printf '%s\n' 'ferncove: list failed: cannot reach the service; retry 1 of 1 in 1 s' \
    'ferncove: list failed: cannot reach the service' >"$work/expected"
cmp -s "$work/expected" "$work/err" || fail "list --retries=1 in an outage: $(cat "$work/err")"
FERNCOVE_CAINFO=$first_ca run --retries 0 delete n001
expect_status 2 "delete when the service cannot be reached"
grep -qx 'ferncove: list failed: cannot reach the service' "$work/err" || fail "delete in an outage: $(cat "$work/err")"
[ "$(requests_logged)" -eq "$before" ] || fail "a request got through with the wrong CA"

finish 'outage'
