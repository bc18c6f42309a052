#!/bin/sh
# Installs what is missing, configures, builds and runs the whole test suite.
#   scripts/test.sh              plain build in build/
#   scripts/test.sh --sanitize   AddressSanitizer and UBSan (leaks too), in build-sanitize/
# It prints a few lines: the build's and each test's output go to logs in
# the build folder, and only what failed is shown, in full (the build's
# log, or each failed test's status line and output), then the count of
# tests passed and the time taken. The exit status is the build's or the
# test run's.
set -eu
cd "$(dirname "$0")/.."

preset=plain
folder=build
if [ "${1:-}" = "--sanitize" ]; then
    preset=sanitize
    folder=build-sanitize
fi

mkdir -p "$folder"
build_log=$folder/test-build.log
echo "building the $preset preset in $folder/ (its output in $build_log)"
if ! scripts/build.sh "$preset" >"$build_log" 2>&1; then
    cat "$build_log" >&2
    echo "test.sh: the build failed (its log is above, and in $build_log)" >&2
    exit 1
fi

test_log=$folder/test-output.log
echo "running the tests on $(nproc) cores (every test's output in $test_log)"
status=0
rm -f "$test_log"
ctest --preset "$preset" -j "$(nproc)" --output-log "$test_log" >/dev/null 2>"$folder/test-errors.log" ||
    status=$?
if [ -f "$test_log" ]; then
    sh scripts/ctest-summary.sh "$test_log"
fi
if ! grep -qs 'tests passed, .* tests failed out of' "$test_log"; then
    # ctest ended before it ran the suite: its own words say why.
    cat "$folder/test-errors.log" >&2
    [ "$status" -ne 0 ] || status=1
fi
exit "$status"
