#!/usr/bin/env bash
# Makes the Debian packages of the build machine's architecture, checks them
# (packaging/check-packages.sh: lintian --pedantic without errors or
# warnings, no build path, sizes, Depends) and, as root, installs them on
# this machine twice:
#   1. the ncclient-over-OpenSSH test against the installed program, which
#      must find the installed plug-in by itself;
#   2. the README's node set-up (tests/e2e/installed_node_test.py): apt-get
#      install, one user and one rules line, a copy-config over
#      ssh -s netconf; then remove and purge.
#   scripts/package-test.sh [BUILD_DIR]
# The packages are built in BUILD_DIR-package, made afresh with Debian's
# build flags (dpkg-buildflags) and without the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}-package
jobs=${NCX_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# shellcheck source=../packaging/build-flags.sh
source packaging/build-flags.sh
rm -rf "$build"
# Packages install under /usr; the installed program has that path built in.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DNCX_BUILD_TESTS=OFF -DNCX_BUILD_BENCHMARKS=OFF -DNCX_BUILD_FUZZERS=OFF "${launcher[@]}"
cmake --build "$build" -j"$jobs"
(cd "$build" && cpack -G DEB -B "$PWD/packages")
bash packaging/check-packages.sh "$build/packages"

export DEBIAN_FRONTEND=noninteractive
# apt resolves the packages' dependencies from the archive.
apt-get install -y -q --no-install-recommends --reinstall \
  "./$build/packages/"nc-extension-copydeleteconfig_*.deb "./$build/packages/"nc-reference-host_*.deb
program=$(command -v nc-reference-host)
echo "installed: $program"
dpkg -L nc-extension-copydeleteconfig nc-reference-host | grep -E '\.so$|/bin/'
/usr/bin/python3 -W ignore::DeprecationWarning tests/e2e/ssh_ncclient_test.py --program "$program"

/usr/bin/python3 tests/e2e/installed_node_test.py --packages "$build/packages" --readme README.md
