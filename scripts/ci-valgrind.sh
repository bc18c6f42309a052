#!/bin/sh
# The whole suite under valgrind memcheck, on the plain build in build/: any
# invalid access, use of an undefined value, or definite or indirect leak
# fails the run.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh valgrind

jobs=$(nproc)
cmake -S . -B build -DFERNCOVE_BUILD_TESTS=ON -DFERNCOVE_BUILD_TOOLS=ON
cmake --build build -j "$jobs"

# ctest's memcheck mode reads its settings from DartConfiguration.tcl,
# which a build without include(CTest) lacks; these lines are all it needs.
cat > build/DartConfiguration.tcl <<CONFIG
SourceDirectory: $PWD
BuildDirectory: $PWD/build
MemoryCheckCommand: $(command -v valgrind)
MemoryCheckCommandOptions: --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect --num-callers=30
MemoryCheckType: Valgrind
TimeOut: 600
CONFIG

# Not run here:
# - exported_symbols, installed_package, cli_end_to_end,
#   emulator_preview_in_browser: CMake and shell scripts; valgrind would
#   check the shell (and the browser), not this project's code;
# - HundredMebibyteAnswerGatheredExactly: it took 31 s alone under valgrind,
#   too near the library's 60 s transfer limit on a busy machine; the
#   sanitizer build checks its memory use;
# - AllocationFailure.*: they bring their own malloc, which valgrind's
#   replaces, so their block accounting cannot work there; they check
#   leaks themselves and run in the plain build;
# - thread_stress at its full 3,200 calls (343 s under valgrind): a shorter
#   run of the same program follows.
ctest --test-dir build -T memcheck -j "$jobs" --output-on-failure \
    -E '^(exported_symbols|installed_package|readme_example|man_page_examples|man_pages_match_header|man_pages_render|cli_end_to_end|emulator_preview_in_browser|thread_stress|Hostile\.HundredMebibyteAnswerGatheredExactly|AllocationFailure\..*)$'
valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect -q build/tests/stress/ferncove_stress 16 20
