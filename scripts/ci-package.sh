#!/bin/sh
# CI: builds the Debian packages, checks them with lintian (any error
# fails), unpacks them into a throwaway root and uses them from there as a
# user would: the README's example and a small program built against
# libferncove-dev through pkg-config and CMake, the manual pages rendered,
# and the tools run.
set -eu
cd "$(dirname "$0")/.."
build=build-package

scripts/install-deps.sh lintian
scripts/package.sh "$build"
packages=$build/packages

# Lintian runs as root in CI, which it only warns about.
lintian --fail-on error --allow-root "$packages"/*.deb

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for deb in "$packages"/*.deb; do
    dpkg -x "$deb" "$root"
done

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# Each package holds its part and nothing of another's.
holds() {
    package=$1
    shift
    listing=$(dpkg-deb -c "$packages/${package}"_*.deb)
    for path in "$@"; do
        printf '%s\n' "$listing" | grep -q " \./usr/$path\( \|$\)" ||
            fail "$package lacks /usr/$path"
    done
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=lib/$multiarch
holds libferncove0 "$libdir/libferncove.so.0" share/doc/libferncove0/copyright \
    share/doc/libferncove0/changelog.gz
holds libferncove-dev include/ferncove.h include/ferncove.hpp "$libdir/libferncove.so" \
    "$libdir/libferncove.a" "$libdir/pkgconfig/ferncove.pc" \
    "$libdir/cmake/ferncove/ferncove-config.cmake" share/man/man3/ferncove.3.gz \
    share/man/man3/ferncove_upload.3.gz share/doc/libferncove-dev/copyright
holds ferncove bin/ferncove share/man/man1/ferncove.1.gz \
    share/bash-completion/completions/ferncove share/doc/ferncove/copyright
holds ferncove-dev-tools bin/ferncove-emulator "$libdir/ferncove/libferncove-steer.so" \
    share/man/man1/ferncove-emulator.1.gz share/doc/ferncove-dev-tools/copyright
dpkg-deb -c "$packages"/libferncove0_*.deb | grep -q include/ && fail "libferncove0 holds headers"
dpkg-deb -f "$packages"/ferncove_*.deb Depends | grep -q 'libferncove0 (= ' ||
    fail "ferncove does not depend on libferncove0"
dpkg-deb -f "$packages"/ferncove_*.deb Depends | grep -q 'libunistring' ||
    fail "ferncove does not depend on libunistring, which it normalises names with"
dpkg-deb -f "$packages"/libferncove0_*.deb Depends | grep -q 'libunistring' &&
    fail "libferncove0 depends on libunistring, which only the tool needs"

tests/consumer/check_install.sh --installed "$root/usr" "$build/install-check" tests/consumer ||
    fail "building against the unpacked libferncove-dev"
sh tests/render_man_pages.sh "$root/usr/share/man" || fail "the packaged manual pages"

export LD_LIBRARY_PATH="$root/usr/$libdir"
"$root/usr/bin/ferncove" --version >/dev/null || fail "ferncove --version from the package"
"$root/usr/bin/ferncove-emulator" --version >/dev/null || fail "ferncove-emulator --version"
man1=$root/usr/share/man/man1
sh tests/e2e/help_in_man_page.sh "$root/usr/bin/ferncove" "$man1/ferncove.1.gz" ||
    fail "the packaged ferncove(1) lacks options"
sh tests/e2e/help_in_man_page.sh "$root/usr/bin/ferncove-emulator" "$man1/ferncove-emulator.1.gz" ||
    fail "the packaged ferncove-emulator(1) lacks options"
sh tests/e2e/completion.sh "$root/usr/share/bash-completion/completions/ferncove" \
    "$root/usr/bin/ferncove" ||
    fail "the packaged completion"
LD_PRELOAD="$root/usr/$libdir/ferncove/libferncove-steer.so" true ||
    fail "the packaged preload does not load"

[ "$failures" -eq 0 ] || exit 1
echo "packages built, lintian-clean of errors, and usable from an unpacked root"
