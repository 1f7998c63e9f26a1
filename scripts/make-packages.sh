#!/usr/bin/env bash
# Makes the Debian packages and checks them: one command for the build
# machine's packages and the ARM ones.
#   scripts/make-packages.sh [native|arm64|armhf]...   (default: native)
# For each architecture: a fresh build in build-package (native) or
# build-ARCH-package (cross, with cmake/ARCH's toolchain file; the cross
# compilers come from scripts/install-cross-deps.sh), installing under /usr
# and so with Debian's build flags (packaging/DebianBuildFlags.cmake), no
# tests; cpack -G DEB into its packages/ folder; then
# packaging/check-packages.sh on what was made (lintian --pedantic without
# errors or warnings, the hardening of every ELF file, no build path,
# sizes, Depends). NCX_JOBS sets the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${NCX_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
[ "$#" -gt 0 ] || set -- native
for arch in "$@"; do
  case "$arch" in
    native) build=build-package toolchain=() ;;
    arm64) build=build-arm64-package toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake) ;;
    armhf) build=build-armhf-package toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake) ;;
    *) echo "usage: $0 [native|arm64|armhf]..." >&2; exit 2 ;;
  esac
  rm -rf "$build"
  # Packages install under /usr; the installed program has that path built in.
  cmake -S . -B "$build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX=/usr -DNCX_DEBIAN_BUILD_FLAGS=ON \
    -DNCX_BUILD_TESTS=OFF -DNCX_BUILD_BENCHMARKS=OFF -DNCX_BUILD_FUZZERS=OFF "${launcher[@]}"
  cmake --build "$build" -j"$jobs"
  (cd "$build" && cpack -G DEB -B "$PWD/packages")
  bash packaging/check-packages.sh "$build/packages"
  echo "== $arch:" "$build"/packages/*.deb
done
