#!/usr/bin/env bash
# Makes the Debian packages of the build machine's architecture and checks
# them (scripts/make-packages.sh: a fresh build with Debian's build flags,
# packaging/check-packages.sh), then, as root:
#   1. installs them on this machine and runs the ncclient-over-OpenSSH
#      test against the installed program, which must find the installed
#      plug-in by itself; then purges them again;
#   2. the node test: a fresh Debian 12 root booted under systemd with
#      systemd-nspawn (tests/e2e/nspawn_node_test.py: an image build, the
#      README's node set-up, reload, restart, logrotate, reboot, remove and
#      purge). Where no root can be booted, the same set-up on this machine
#      without systemd (tests/e2e/installed_node_test.py); the output says
#      which ran and why.
# NCX_JOBS sets the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/make-packages.sh native
packages=build-package/packages

export DEBIAN_FRONTEND=noninteractive
was_installed=0
if dpkg-query -W -f='${Status}' nc-reference-host 2>/dev/null | grep -q "install ok installed"; then
  was_installed=1
fi
# apt resolves the packages' dependencies from the archive.
apt-get install -y -q --no-install-recommends --reinstall \
  "./$packages/"nc-extension-copydeleteconfig_*.deb "./$packages/"nc-reference-host_*.deb
program=$(command -v nc-reference-host)
echo "installed: $program"
dpkg -L nc-extension-copydeleteconfig nc-reference-host | grep -E '\.so$|/bin/'
/usr/bin/python3 -W ignore::DeprecationWarning tests/e2e/ssh_ncclient_test.py --program "$program"
if [ "$was_installed" = 0 ]; then
  apt-get purge -y -q nc-reference-host nc-extension-copydeleteconfig
fi

echo "== The node test under systemd (systemd-nspawn)"
status=0
/usr/bin/python3 tests/e2e/nspawn_node_test.py --packages "$packages" --readme README.md ||
  status=$?
if [ "$status" = 77 ]; then
  echo "== The node test without systemd (installed_node_test.py): no container could be booted"
  /usr/bin/python3 tests/e2e/installed_node_test.py --packages "$packages" --readme README.md
elif [ "$status" != 0 ]; then
  exit "$status"
fi
