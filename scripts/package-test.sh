#!/usr/bin/env bash
# Makes the Debian packages of the build machine's architecture from a build
# directory (default build), installs them on this machine (as root) and runs
# the ncclient-over-OpenSSH test against the installed program, which must
# find the installed plug-in by itself:
#   scripts/package-test.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
jobs=${NCX_JOBS:-$(nproc)}

# Packages install under /usr; the installed program has that path built in.
cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr
cmake --build "$build" -j"$jobs"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$PWD/packages")

export DEBIAN_FRONTEND=noninteractive
# apt resolves the packages' dependencies from the archive.
apt-get install -y -q --no-install-recommends --reinstall \
  "./$build/packages/"nc-extension-copydeleteconfig_*.deb "./$build/packages/"nc-reference-host_*.deb

program=$(command -v nc-reference-host)
echo "installed: $program"
dpkg -L nc-extension-copydeleteconfig nc-reference-host | grep -E '\.so$|/bin/'

/usr/bin/python3 -W ignore::DeprecationWarning tests/e2e/ssh_ncclient_test.py --program "$program"
