#!/usr/bin/env bash
# Installs, on a Debian 12 machine (as root), everything the project needs to
# build, test, benchmark, package and run. Safe to run again. libyuma-base
# gives the RFC YANG modules the build installs; lintian checks the packages.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends \
  build-essential cmake g++ binutils pkg-config ca-certificates \
  libpoco-dev libexpat1 libexpat1-dev \
  libgtest-dev googletest libgmock-dev libbenchmark-dev \
  clang-14 libclang-rt-14-dev llvm-14 \
  libyang2-dev \
  python3 python3-ncclient openssh-server openssh-client \
  yangcli libnetconf2-dev libssh-dev ansible iproute2 \
  libyuma-base dpkg-dev lintian adduser
# The tests of the systemd units and of socket activation use
# systemd-analyze and systemd-socket-activate (a container image lacks them).
apt-get install -y -q --no-install-recommends systemd

# POCO parses with expat. The security updates of Debian 12 fix a stack
# overflow on long entity chains and quadratic time on huge attribute values;
# the image's older build has both. Refuse to go on with it.
expat=$(dpkg-query -W -f='${Version}' libexpat1)
if ! dpkg --compare-versions "$expat" ge 2.5.0-1+deb12u5; then
  echo "libexpat1 $expat is too old: 2.5.0-1+deb12u5 or later is needed" >&2
  exit 1
fi
echo "libexpat1 $expat"
