#!/bin/sh
# CI: builds the Debian packages, checks them with lintian (any error
# fails), unpacks them into a throwaway root and uses them from there as a
# user would: the README's example and a small program built against
# libferncove-dev through pkg-config and CMake, the manual pages rendered,
# and the tools run. Then, as root with apt-get, it installs the four
# packages on the machine with apt-get, runs a short session of the
# installed tool against the installed emulator through the installed
# preload, builds the README's example against the installed
# libferncove-dev, and purges the packages again, with whatever their
# installation brought, failed or not.
set -eu
cd "$(dirname "$0")/.."
build=build-package
. scripts/emulator-session.sh

# curl fetches the emulator's site preview in the installed session.
scripts/install-deps.sh lintian curl
scripts/package.sh "$build"
packages=$build/packages

# Lintian runs as root in CI, which it only warns about.
lintian --fail-on error --allow-root "$packages"/*.deb

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for deb in "$packages"/*.deb; do
    dpkg -x "$deb" "$root"
done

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
# The tool carries the library's code (its internal listing layer is not
# exported from libferncove.so): it does not need libferncove0, only the
# libraries that code calls.
dpkg-deb -f "$packages"/ferncove_*.deb Depends | grep -q 'libferncove0' &&
    fail "ferncove depends on libferncove0, whose code it carries"
for needed in libcurl libjansson; do
    dpkg-deb -f "$packages"/ferncove_*.deb Depends | grep -q "$needed" ||
        fail "ferncove does not depend on $needed, which the library's code it carries calls"
done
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
# The packaged page and completion are those the build made from the
# tool's option table: every option the packaged tool shows is in the page,
# and the completion completes as it should.
sh tools/tests/e2e/help_in_man_page.sh "$root/usr/bin/ferncove" "$man1/ferncove.1.gz" ||
    fail "the packaged ferncove(1) lacks options"
sh tools/tests/e2e/help_in_man_page.sh "$root/usr/bin/ferncove-emulator" "$man1/ferncove-emulator.1.gz" ||
    fail "the packaged ferncove-emulator(1) lacks options"
sh tools/tests/e2e/completion.sh "$root/usr/share/bash-completion/completions/ferncove" ||
    fail "the packaged completion"
# The dynamic loader only warns about a preload it cannot load: a process
# started with it must hold it among its mappings.
preload_loads() {
    [ -f "$1" ] && env LD_PRELOAD="$1" cat /proc/self/maps | grep -qF "$(readlink -f "$1")"
}
preload_loads "$root/usr/$libdir/ferncove/libferncove-steer.so" ||
    fail "the packaged preload does not load"

[ "$failures" -eq 0 ] || exit 1
echo "packages built, lintian-clean of errors, and usable from an unpacked root"
unset LD_LIBRARY_PATH

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    echo "skipped: installing the packages on this machine takes root and apt-get"
    exit 0
fi

# The machine's packages as dpkg knows them, to put back after the check.
package_states() {
    dpkg-query -W -f='${binary:Package} ${db:Status-Abbrev}\n' | sort
}
names="libferncove0 libferncove-dev ferncove ferncove-dev-tools"
for name in $names; do
    if dpkg-query -W -f='${db:Status-Abbrev}' "$name" 2>/dev/null | grep -qv '^un'; then
        echo "FAILED: $name is on this machine already; installing these packages" \
            "over it and purging them would not leave the machine as it was" >&2
        exit 1
    fi
done
before=$root/packages-before
package_states >"$before"

EMULATOR=/usr/bin/ferncove-emulator
TOOL=/usr/bin/ferncove
# Purges what the installation added, ferncove's packages and any package
# they brought, and says so when the machine is not as it was.
restore_machine() {
    stop_emulator
    package_states >"$root/packages-after"
    added=$(comm -13 "$before" "$root/packages-after" | cut -d' ' -f1 | tr '\n' ' ')
    if [ -n "$added" ]; then
        echo "purging $added"
        # shellcheck disable=SC2086
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $added >"$root/purge.log" 2>&1 ||
            cat "$root/purge.log" >&2
    fi
    package_states >"$root/packages-after"
    if ! cmp -s "$before" "$root/packages-after"; then
        echo "FAILED: the machine's packages differ from before the installation:" >&2
        diff "$before" "$root/packages-after" >&2 || true
        rm -rf "$root"
        exit 1
    fi
    echo "packages purged: the machine's packages are as they were"
    rm -rf "$root"
}
trap restore_machine EXIT

echo "installing the four packages with apt-get"
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "$PWD/$packages"/*.deb >"$root/install.log" 2>&1; then
    cat "$root/install.log" >&2
    echo "FAILED: apt-get install of the packages" >&2
    exit 1
fi
for program in ferncove ferncove-emulator; do
    [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not /usr/bin/$program"
done
ldd /usr/bin/ferncove | grep -q 'libferncove\.so' &&
    fail "the installed ferncove loads libferncove.so, whose code it carries"

# A short session of the installed programs, steered to the emulator on
# loopback; the tool's record and anything else it keeps stay in $work.
work=$root/session
mkdir -p "$work"
SITES=demo
start_emulator "$work/state" --preview-port 0
# The emulator names the preload it found in its export lines; when it names
# none the installed path is used, so that the tool is steered either way.
line=$(printf '%s\n' "$EXPORTS" | grep '^export LD_PRELOAD=' || true)
if [ -n "$line" ]; then
    eval "STEER=${line#export LD_PRELOAD=}"
else
    echo "the emulator named no preload; using the installed one"
    STEER=$(dpkg -L ferncove-dev-tools | grep '/libferncove-steer\.so$')
fi
# Without the preload the tool would take the emulator's settings to the
# real service: nothing runs unless it loads.
if ! preload_loads "$STEER"; then
    echo "FAILED: the preload $STEER does not load; the session was not run" >&2
    exit 1
fi
sh scripts/demo-site.sh "$work/site"
session() {
    HOME=$work XDG_STATE_HOME=$work/state-home fc --key-file "$work/state/keys/demo.key" "$@" \
        >"$work/out" 2>"$work/err" || {
        fail "installed ferncove $*: exit status $?"
        cat "$work/err" >&2
        return 0
    }
}
session push "$work/site"
session list
grep -qx 'index.html' "$work/out" || fail "list after the push does not name index.html"
port=${PREVIEW##*:}
curl -sS --fail --max-time 30 --resolve "demo.localhost:$port:127.0.0.1" \
    "http://demo.localhost:$port/" -o "$work/preview.html" ||
    fail "the preview of the pushed site"
cmp -s "$work/site/index.html" "$work/preview.html" ||
    fail "the preview's index.html is not the pushed one"
stop_emulator

tests/consumer/check_install.sh --system "$root/consumer" tests/consumer ||
    fail "building against the installed libferncove-dev"
grep -qx "ferncove_DIR:PATH=/usr/$libdir/cmake/ferncove" "$root/consumer/cmake-build/CMakeCache.txt" ||
    fail "CMake found ferncove elsewhere than in the installed libferncove-dev"

[ "$failures" -eq 0 ] || exit 1
echo "installed with apt-get: a session of the installed tool, emulator and preload," \
    "and programs built against the installed libferncove-dev"
