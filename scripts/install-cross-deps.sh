#!/usr/bin/env bash
# Installs, on a Debian 12 machine (as root), what the ARM cross builds and
# their tests under emulation need: Debian's cross compilers, user-mode QEMU
# and the target's libraries as multiarch packages. Safe to run again.
#
# The target's libpoco-dev is not installed: it depends on the MySQL client
# headers (default-libmysqlclient-dev), which cannot be installed for two
# architectures at once, so it would remove the build machine's libpoco-dev.
# The POCO headers of the build machine's libpoco-dev serve every
# architecture; the target's runtime libraries come from libpocofoundation80
# and libpocoxml80, and cmake/poco-multiarch ties the two together.
# CLI11 (libcli11-dev, installed by install-deps.sh) is header-only and
# architecture-independent: the build machine's package serves every target.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
arches=${NCX_CROSS_ARCHES:-arm64 armhf}

missing=0
for arch in $arches; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
    missing=1
  fi
done
if [ "$missing" = 1 ] || [ "${NCX_APT_UPDATE:-1}" = 1 ]; then
  apt-get update -q
fi

packages=(qemu-user-static dpkg-dev file)
for arch in $arches; do
  packages+=("crossbuild-essential-$arch" "libc6:$arch"
             "libpocofoundation80:$arch" "libpocoxml80:$arch"
             "libexpat1-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch")
done
apt-get install -y -q --no-install-recommends "${packages[@]}"
