#!/usr/bin/env bash
# Cross-builds for an ARM target with Debian's cross compilers and multiarch
# libraries (scripts/install-cross-deps.sh installs them), into build-ARCH:
#   scripts/cross-build.sh arm64|armhf [--test] [--package]
#     --test     run the test suite under user-mode QEMU (no binfmt needed)
#     --package  make the .deb packages of the target (build-ARCH/packages),
#                check them (packaging/check-packages.sh: lintian --pedantic
#                without errors or warnings, no build path, sizes, Depends)
#                and, as root, run the ncclient-over-OpenSSH test against
#                the packaged program: the packages are unpacked into a
#                directory that QEMU takes as the root of the target's files
#                (-L), so the program finds its plug-in and stand-in
#                libraries at their installed paths
# The build directory is made afresh each time, as from a clean checkout,
# with Debian's build flags for the target (it installs under /usr:
# packaging/DebianBuildFlags.cmake).
# NCX_CROSS_CTEST_ARGS adds arguments to ctest (e.g. -E regex).
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-}
case "$arch" in
  arm64) toolchain=cmake/aarch64-linux-gnu.cmake ;;
  armhf) toolchain=cmake/arm-linux-gnueabihf.cmake ;;
  *) echo "usage: $0 arm64|armhf [--test] [--package]" >&2; exit 2 ;;
esac
shift
test=0 package=0
for option in "$@"; do
  case "$option" in
    --test) test=1 ;;
    --package) package=1 ;;
    *) echo "$0: unknown option $option" >&2; exit 2 ;;
  esac
done

jobs=${NCX_JOBS:-$(nproc)}
build=build-$arch
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# The clients of the OpenSSH tests are programs of the build machine: the
# libnetconf2 one comes from a native build (made here if there is none).
native_client=$PWD/build/tests/e2e/refhost_libnetconf2_client
if [ "$test" = 1 ] && [ ! -x "$native_client" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
  cmake --build build -j"$jobs" --target refhost_libnetconf2_client
fi

rm -rf "$build"
# No benchmarks or fuzzers for a target: both are run on the build machine.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DNCX_BUILD_TESTS=ON -DNCX_BUILD_BENCHMARKS=OFF -DNCX_BUILD_FUZZERS=OFF \
  -DNCX_NATIVE_LIBNETCONF2_CLIENT="$native_client" "${launcher[@]}"
cmake --build "$build" -j"$jobs"

if [ "$test" = 1 ]; then
  # shellcheck disable=SC2086
  ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600 ${NCX_CROSS_CTEST_ARGS:-}
fi
if [ "$package" = 1 ]; then
  (cd "$build" && cpack -G DEB -B "$PWD/packages")
  bash packaging/check-packages.sh "$build/packages"
  root=$PWD/$build/package-root
  rm -rf "$root"
  mkdir -p "$root"
  for deb in "$build"/packages/*.deb; do
    dpkg-deb -x "$deb" "$root"
  done
  qemu=$(sed -n 's/^NCX_CROSS_QEMU_PROGRAM:FILEPATH=//p' "$build/CMakeCache.txt")
  printf '#!/bin/sh\nexec %s -L %s %s/usr/bin/nc-reference-host "$@"\n' \
    "$qemu" "$root" "$root" > "$build/packaged-nc-reference-host"
  chmod +x "$build/packaged-nc-reference-host"
  /usr/bin/python3 -W ignore::DeprecationWarning tests/e2e/ssh_ncclient_test.py \
    --program "$PWD/$build/packaged-nc-reference-host" || [ $? = 77 ]
fi
