#!/bin/sh
# Builds a small project that embeds ferncove, once with add_subdirectory and
# once with FetchContent, and checks that each gets the library and nothing
# else of ferncove's: no packaging (CPack files), no manual pages (scdoc and
# gzip never looked for), no tests among its own.
# Usage: check_embedding.sh FERNCOVE_SOURCE_DIR SCRATCH_DIR
set -eu
source=$(cd "$1" && pwd)
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)

failures=0
fail() {
    echo "FAILED ($way): $*" >&2
    failures=$((failures + 1))
}

for way in add_subdirectory FetchContent; do
    build=$scratch/$way
    if ! cmake -S "$source/tests/embed" -B "$build" -DFERNCOVE_SOURCE_DIR="$source" \
        -DEMBED_WITH="$way" -DUSER_SOURCE="$source/tests/consumer/consumer.c" \
        >"$scratch/$way-configure.log" 2>&1; then
        fail "configuring"
        cat "$scratch/$way-configure.log" >&2
        continue
    fi
    if ! cmake --build "$build" >"$scratch/$way-build.log" 2>&1; then
        fail "building"
        cat "$scratch/$way-build.log" >&2
        continue
    fi
    cpack_files=$(find "$build" -name 'CPack*Config.cmake')
    [ -z "$cpack_files" ] || fail "ferncove's packaging came along: $cpack_files"
    for program in SCDOC_EXECUTABLE GZIP_EXECUTABLE; do
        ! grep -q "^$program:" "$build/CMakeCache.txt" ||
            fail "ferncove looked for $program, which building the library needs not"
    done
    tests=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
    [ "$tests" = library_user ] || fail "the project's tests are not its own alone: $tests"
    ctest --test-dir "$build" --output-on-failure >"$scratch/$way-test.log" 2>&1 || {
        fail "the program linking ferncove::ferncove"
        cat "$scratch/$way-test.log" >&2
    }
done

[ "$failures" -eq 0 ] || exit 1
echo "ferncove embeds with add_subdirectory and FetchContent: the library alone"
