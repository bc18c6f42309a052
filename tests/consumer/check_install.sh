#!/bin/sh
# Installs a build tree into a scratch prefix (or takes a tree installed
# already, such as unpacked Debian packages), then builds and runs a small C
# program against it twice: through find_package and through pkg-config,
# shared and static. The C example of README.md is built (never run) both
# ways too.
# With --system the packages are those installed on the machine, found by
# CMake and pkg-config with no path given, as a user's build finds them.
# Usage: check_install.sh BUILD_DIR SCRATCH_DIR CONSUMER_SOURCE_DIR
#        check_install.sh --installed PREFIX SCRATCH_DIR CONSUMER_SOURCE_DIR
#        check_install.sh --system SCRATCH_DIR CONSUMER_SOURCE_DIR
set -eu
if [ "$1" = "--system" ]; then
    prefix="" scratch=$2 source=$3
    rm -rf "$scratch"
    mkdir -p "$scratch"
elif [ "$1" = "--installed" ]; then
    prefix=$2 scratch=$3 source=$4
    rm -rf "$scratch"
    mkdir -p "$scratch"
else
    build=$1 scratch=$2 source=$3
    prefix=$scratch/prefix
    rm -rf "$scratch"
    mkdir -p "$scratch"
    cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"
fi
scratch=$(cd "$scratch" && pwd)

readme_example=$scratch/readme_example.c
sh "$source/extract_readme_example.sh" "$source/../../README.md" "$readme_example"

cmake -S "$source" -B "$scratch/cmake-build" ${prefix:+-DCMAKE_PREFIX_PATH="$prefix"} \
    -DREADME_EXAMPLE="$readme_example" >"$scratch/configure.log"
cmake --build "$scratch/cmake-build" >"$scratch/build.log"
"$scratch/cmake-build/consumer_shared"
"$scratch/cmake-build/consumer_static"
"$scratch/cmake-build/consumer_cpp"
[ -x "$scratch/cmake-build/readme_example" ]

if [ -n "$prefix" ]; then
    pcdir=$(dirname "$(find "$prefix" -name ferncove.pc)")
    export PKG_CONFIG_PATH="$pcdir"
fi
libdir=$(pkg-config --variable=libdir ferncove)
cc -std=c99 -pedantic -Werror $(pkg-config --cflags ferncove) "$source/consumer.c" \
    $(pkg-config --libs ferncove) -o "$scratch/pc_shared"
env ${prefix:+LD_LIBRARY_PATH="$libdir"} "$scratch/pc_shared"
cc -std=c99 -pedantic -Werror $(pkg-config --cflags ferncove) "$readme_example" \
    $(pkg-config --libs ferncove) -o "$scratch/pc_readme_example"
# The archive with the shared libcurl and jansson that the system has.
cc -std=c99 -pedantic -Werror $(pkg-config --cflags ferncove) "$source/consumer.c" \
    "$libdir/libferncove.a" $(pkg-config --libs libcurl jansson) -lstdc++ -lm \
    -o "$scratch/pc_static"
"$scratch/pc_static"
echo "installed package works from CMake and pkg-config"
