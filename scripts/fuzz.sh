#!/bin/sh
# Builds the libFuzzer targets (clang, AddressSanitizer, UBSan) in
# build-fuzz/, replays every kept regression input and the seeds, then
# fuzzes each target for FUZZ_SECONDS (default 60). A crash, leak or
# time-out fails; the input that caused it is kept under
# tests/fuzz/regressions/<target>/, to be committed and replayed from then on.
set -eu
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
targets="answer_fuzz request_fuzz"

scripts/build.sh fuzz clang libclang-rt-14-dev
(cd tests/fuzz && ctest --preset fuzz)

export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
passed=""
failed=""
for target in $targets; do
    regressions="tests/fuzz/regressions/$target"
    mkdir -p "$regressions"
    work=$(mktemp -d)
    # New inputs go to the scratch folder; the seeds are only read.
    if ! build-fuzz/$target -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$regressions/" "$work" "tests/fuzz/corpus/$target" \
        >"build-fuzz/$target.log" 2>&1; then
        failed="$failed $target"
        tail -n 60 "build-fuzz/$target.log"
    else
        passed="$passed $target"
    fi
    echo "$target: $(grep -h 'stat::number_of_executed_units' "build-fuzz/$target.log" || echo 'no stats')"
    rm -rf "$work"
done
# What ran, by name: "N passed: a b, M failed: c".
summary() {
    label=$2
    # shellcheck disable=SC2086
    set -- $1
    printf '%s %s%s' "$#" "$label" "${*:+: $*}"
}
echo "fuzzing, ${seconds} s each: $(summary "$passed" passed), $(summary "$failed" failed)"
if [ -n "$failed" ]; then
    echo "fuzzing failed:$failed (inputs kept under tests/fuzz/regressions/)" >&2
    exit 1
fi
