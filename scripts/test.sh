#!/bin/sh
# Installs what is missing, configures, builds and runs the whole test suite.
#   scripts/test.sh              plain build in build/
#   scripts/test.sh --sanitize   AddressSanitizer and UBSan (leaks too), in build-sanitize/
set -eu
cd "$(dirname "$0")/.."

preset=plain
if [ "${1:-}" = "--sanitize" ]; then
    preset=sanitize
fi

scripts/build.sh "$preset"
ctest --preset "$preset" -j "$(nproc)"
