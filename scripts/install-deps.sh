#!/bin/sh
# Installs the Debian packages that building and testing ferncove needs, if
# any are missing (git is for the test that holds the tool's ignore rules to
# git's, curl for the tests that run a program unaware of the steering
# preload under it and for the emulator's tests of Range requests). As root
# it runs apt-get itself; otherwise it prints the
# one line to run.
set -eu

packages="cmake make g++ pkg-config binutils libcurl4-openssl-dev libjansson-dev
libssl-dev libcpp-httplib-dev libgtest-dev libcli11-dev libunistring-dev scdoc man-db git curl $*"

missing=""
for package in $packages; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y$missing" >&2
    exit 1
fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
