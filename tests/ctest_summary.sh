#!/bin/sh
# What scripts/test.sh shows of a test run (scripts/ctest-summary.sh), from
# the log of a real ctest run over a small project of its own: a test that
# failed comes with its whole output, one that could not start with its
# status, a
# passed or skipped test has no line of its own, and the totals name the
# skipped and failed ones; a run where all pass is two lines.
#   ctest_summary.sh
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "ctest_summary: $*" >&2
    echo "--- the summary:" >&2
    cat "$work/summary" >&2
    exit 1
}

# PROJECT TESTS: a project whose CMakeLists.txt ends with TESTS, run by
# ctest; its summary in $work/summary.
summarise() {
    mkdir -p "$work/$1"
    {
        echo 'cmake_minimum_required(VERSION 3.20)'
        echo 'project(summary NONE)'
        echo 'enable_testing()'
        printf '%s\n' "$2"
    } >"$work/$1/CMakeLists.txt"
    cmake -S "$work/$1" -B "$work/$1/build" >/dev/null
    ctest --test-dir "$work/$1/build" -j 2 --output-on-failure --output-log "$work/$1/log" \
        >/dev/null 2>&1 || true
    sh "$repo/scripts/ctest-summary.sh" "$work/$1/log" >"$work/summary"
}

summarise mixed '
add_test(NAME passes COMMAND true)
add_test(NAME fails COMMAND sh -c "echo first line; echo; echo on stderr >&2; exit 1")
add_test(NAME cannot_start COMMAND no-such-program-here)
add_test(NAME skips COMMAND sh -c "exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)'
grep -q 'Test *#[0-9]*: fails .*\*\*\*Failed' "$work/summary" || fail "no status line for the failure"
# The failure's whole output, its empty line included, right after it.
awk '/: fails /{ found = 1; next } found { print; if (++n == 3) exit }' "$work/summary" \
    >"$work/output"
printf 'first line\n\non stderr\n' | cmp -s - "$work/output" || fail "not the failure's whole output"
grep -q 'Test *#[0-9]*: cannot_start ' "$work/summary" || fail "no line for the test that could not start"
grep -q '^	 *[0-9]* - cannot_start (Not Run)$' "$work/summary" || fail "the test that could not start is not named"
grep -q 'tests failed out of 4$' "$work/summary" || fail "no totals"
grep -q '^	 *[0-9]* - skips (Skipped)$' "$work/summary" || fail "the skipped test is not named"
grep -q '^	 *[0-9]* - fails (Failed)$' "$work/summary" || fail "the failed test is not named"
if grep -q 'Test *#[0-9]*: \(passes\|skips\) ' "$work/summary"; then
    fail "a test that passed or was skipped has a line of its own"
fi

summarise passing '
add_test(NAME one COMMAND true)
add_test(NAME two COMMAND true)'
[ "$(wc -l <"$work/summary")" -eq 2 ] || fail "a run where all pass is not two lines"
grep -qx '100% tests passed, 0 tests failed out of 2' "$work/summary" || fail "no totals"
grep -q '^Total Test time (real) = ' "$work/summary" || fail "no time"
