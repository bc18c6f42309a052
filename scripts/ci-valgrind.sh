#!/bin/sh
# The whole suite under valgrind memcheck, on the plain build in build/: any
# invalid access, use of an undefined value, or definite or indirect leak
# fails the run. CTest runs it (ctest -T memcheck), with the valgrind
# options set in CMakeLists.txt.
set -eu
cd "$(dirname "$0")/.."

scripts/build.sh valgrind valgrind

# The valgrind test preset leaves out:
# - the tests labelled files and script: they check files, or run CMake and
#   shell scripts, and valgrind would check those programs, not this
#   project's code;
# - the tests labelled oom (AllocationFailure.*): they bring their own
#   malloc, which valgrind's replaces, so their block accounting cannot
#   work there; they check leaks themselves and run in the plain build;
# - Hostile.HundredMebibyteAnswerGatheredExactly: it took 31 s alone under
#   valgrind, too near the library's 60 s transfer limit on a busy machine;
#   the sanitizer build checks its memory use;
# - the tests labelled gibibyte (*GibibyteAnswer*): each sends 1 to 2 GiB
#   over TLS (about 1.3 s in the plain build), ten times what takes 31 s
#   above, far past the 60 s limit; the sanitizer builds check their
#   memory, the plain build their peak resident size;
# - the tests labelled commands (the tool's commands and push --watch,
#   each the whole tool through real requests to the test server): about
#   a fifth of the suite's time under valgrind; the tool's own logic
#   stays here in its unit tests, and the commands run under
#   AddressSanitizer, UBSan and ThreadSanitizer;
# - the tests labelled slow: the library's RunnerSlow.* wait for its 60 s
#   limit on a silent server (the sanitizer builds check that path), and
#   the tool's TimeLimit.* wait for the library's 60 s
#   limit on a request and then send 8 MB through a 1 Mbit/s link, over
#   three minutes together, with the TLS of every byte under valgrind on
#   a 2-core machine; the sanitizer build checks the memory of the one path
#   only they reach (a request at the limit sent again smaller); and the
#   emulator's *.HeadTimeLimit* tests, which wait for its 10 s limits on a
#   request's head and on a stalled body;
# - thread_stress at its full 3,200 calls (343 s under valgrind): a shorter
#   run of the same program follows.
# CTest reads the memory checker from the build tree, which -T looks for
# in --test-dir, not in the preset.
ctest --preset valgrind --test-dir build -T memcheck -j "$(nproc)"
valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect -q build/tests/stress/ferncove_stress 16 20
