#!/usr/bin/env bash
# Installs, on a Debian 12 machine (as root), what a command of the project
# needs, from the one list of packages below. Safe to run again; apt-get runs
# only when something is missing.
#   scripts/install-deps.sh [example|all]
#     example  what scripts/run-example.sh needs: the build of
#              nc-reference-host (compiler, CMake, POCO, expat, CLI11 for
#              its command line, GoogleTest for the configure step, libyuma-base for the RFC YANG modules
#              the build installs) and python3 for its sessions
#     all      (default) everything: build, test, benchmark, package and run
#              (adds clang for the fuzzers, libyang, the NETCONF clients and
#              OpenSSH for the end-to-end tests, lintian for the packages,
#              mmdebstrap and systemd-nspawn for the tests on fresh roots)
# --list prints the packages of a mode instead of installing them.
set -euo pipefail

# The build of nc-reference-host and the example's sessions.
example=(build-essential cmake g++ pkg-config ca-certificates
         libpoco-dev libexpat1 libexpat1-dev libcli11-dev libgtest-dev libyuma-base python3)
# Everything else the test command, the benchmarks and the packages need.
# systemd gives systemd-analyze and systemd-socket-activate (a container
# image lacks them); mmdebstrap and systemd-container (systemd-nspawn) make
# and boot the fresh Debian roots of the tests. strace injects the faults of
# the data store's fault table and stops it for its power cuts; xfsprogs,
# e2fsprogs, btrfs-progs and dosfstools make the file systems that the
# datastore is tried and cut on.
rest=(binutils googletest libgmock-dev libbenchmark-dev
      clang-14 libclang-rt-14-dev llvm-14
      libyang2-dev
      python3-ncclient openssh-server openssh-client
      yangcli libnetconf2-dev libssh-dev ansible iproute2
      dpkg-dev lintian adduser systemd
      mmdebstrap systemd-container
      strace xfsprogs e2fsprogs btrfs-progs dosfstools)

list=0
mode=all
for argument in "$@"; do
  case "$argument" in
    example | all) mode=$argument ;;
    --list) list=1 ;;
    *) echo "usage: $0 [example|all] [--list]" >&2; exit 2 ;;
  esac
done
packages=("${example[@]}")
if [ "$mode" = all ]; then
  packages+=("${rest[@]}")
fi
if [ "$list" = 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

# POCO parses with expat. The security updates of Debian 12 fix a stack
# overflow on long entity chains and quadratic time on huge attribute values;
# the image's older build has both.
expat_fixed=2.5.0-1+deb12u5
expat_ok() {
  local version
  version=$(dpkg-query -W -f='${Version}' libexpat1 2>/dev/null) &&
    dpkg --compare-versions "$version" ge "$expat_fixed"
}

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ! expat_ok; then
  for package in libexpat1 libexpat1-dev; do
    [[ " ${missing[*]} " == *" $package "* ]] || missing+=("$package")
  done
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "== Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Refuse to go on with the old expat.
if ! expat_ok; then
  echo "libexpat1 $(dpkg-query -W -f='${Version}' libexpat1) is too old:" \
       "$expat_fixed or later is needed" >&2
  exit 1
fi
echo "libexpat1 $(dpkg-query -W -f='${Version}' libexpat1)"
