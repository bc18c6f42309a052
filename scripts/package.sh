#!/bin/sh
# Builds the Debian packages from this tree: libferncove0, libferncove-dev,
# ferncove and ferncove-dev-tools, in build-package/packages/ (or the build
# folder given). Compiler and linker flags are Debian's own
# (dpkg-buildflags, hardening on), and the packages' dates come from
# cmake/deb/changelog, so building the same tree again from scratch in the
# same folder gives the same packages, byte for byte.
#   scripts/package.sh [BUILD_DIR]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-package}

scripts/install-deps.sh dpkg-dev file

export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l cmake/deb/changelog -STimestamp)
export CFLAGS CXXFLAGS LDFLAGS SOURCE_DATE_EPOCH

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    -DFERNCOVE_BUILD_TESTS=OFF -DFERNCOVE_BUILD_TOOLS=ON -DFERNCOVE_BUILD_MANUALS=ON
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB)
ls "$build"/packages/*.deb
