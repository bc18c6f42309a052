#!/bin/sh
# The thread stress test built with ThreadSanitizer, in build-tsan/; any
# report fails the run. Then the rest of the suite under the same build.
# One suppression, for races seen entirely inside the test server's
# uninstrumented HTTP library (tests/stress/tsan.supp says why).
set -eu
cd "$(dirname "$0")/.."

scripts/build.sh tsan
ctest --preset tsan -R '^thread_stress$'
ctest --preset tsan -j "$(nproc)" -E '^thread_stress$'
