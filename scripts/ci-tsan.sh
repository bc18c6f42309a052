#!/bin/sh
# The thread stress test built with ThreadSanitizer, in build-tsan/; any
# report fails the run. Then the rest of the suite under the same build.
# One suppression, for races seen entirely inside the test server's
# uninstrumented HTTP library (tests/stress/tsan.supp says why).
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build-tsan -DFERNCOVE_BUILD_TESTS=ON -DFERNCOVE_BUILD_TOOLS=ON \
    -DFERNCOVE_SANITIZE=thread
cmake --build build-tsan -j "$jobs"

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/stress/tsan.supp"
ctest --test-dir build-tsan --output-on-failure -R '^thread_stress$'
ctest --test-dir build-tsan -j "$jobs" --output-on-failure -E '^thread_stress$'
