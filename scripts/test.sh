#!/bin/sh
# Installs what is missing, configures, builds and runs the whole test suite.
#   scripts/test.sh              plain build in build/
#   scripts/test.sh --sanitize   AddressSanitizer and UBSan (leaks too), in build-sanitize/
set -eu
cd "$(dirname "$0")/.."

sanitize=""
build=build
if [ "${1:-}" = "--sanitize" ]; then
    sanitize="address,undefined"
    build=build-sanitize
fi

scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B "$build" -DFERNCOVE_BUILD_TESTS=ON -DFERNCOVE_BUILD_TOOLS=ON \
    -DFERNCOVE_SANITIZE="$sanitize"
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir "$build" -j "$jobs" --output-on-failure
