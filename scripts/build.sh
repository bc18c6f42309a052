#!/bin/sh
# Installs what is missing, then configures and builds one of the presets
# of CMakePresets.json (bench and fuzz are those of bench/ and tests/fuzz/).
#   scripts/build.sh PRESET [DEBIAN-PACKAGE...]
# The extra packages are what that build needs beyond the usual ones.
set -eu
cd "$(dirname "$0")/.."

preset=$1
shift
case $preset in
bench) source=bench ;;
fuzz) source=tests/fuzz ;;
*) source=. ;;
esac

scripts/install-deps.sh "$@"
cmake -S "$source" --preset "$preset"
(cd "$source" && cmake --build --preset "$preset" -j "$(nproc)")
