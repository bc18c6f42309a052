#!/bin/sh
# The thread stress test built with ThreadSanitizer, in build-tsan/; any
# report fails the run. Then the rest of the suite under the same build.
# One suppression, for races seen entirely inside the test server's
# uninstrumented HTTP library (tests/stress/tsan.supp says why). The tests
# that stream a gibibyte answer are left out (the preset's filter): one call
# against one server thread, they race on nothing, and under ThreadSanitizer
# they come near the library's 60 s limit on a small machine.
set -eu
cd "$(dirname "$0")/.."

scripts/build.sh tsan
ctest --preset tsan -R '^thread_stress$'
ctest --preset tsan -j "$(nproc)" -E '^thread_stress$'
