#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the whole suite in an ordinary build (the fuzz corpus is replayed there
#      as ordinary tests, and run-example.sh runs in a fresh Debian 12 root
#      made by mmdebstrap);
#   2. the whole suite again under AddressSanitizer and
#      UndefinedBehaviorSanitizer, and the concurrency tests under
#      ThreadSanitizer (scripts/sanitizers.sh);
#   3. each fuzz target for a bounded time under ASan+UBSan (scripts/fuzz.sh;
#      NCX_FUZZ_SECONDS per target, default 120);
#   4. the packages of the build machine, checked, installed, and the
#      ncclient test over OpenSSH against the installed program; then the
#      node test in a fresh Debian 12 root booted under systemd with
#      systemd-nspawn (scripts/package-test.sh);
#   5. cross builds for arm64 and armhf with the whole suite under user-mode
#      QEMU, and their packages (scripts/cross-build.sh).
# Set NCX_QUICK=1 to run only the first step; NCX_CROSS=0 leaves out step 5.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
if [ "${NCX_QUICK:-0}" != 1 ] && [ "${NCX_CROSS:-1}" = 1 ]; then
  NCX_APT_UPDATE=0 bash scripts/install-cross-deps.sh
fi

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600

if [ "${NCX_QUICK:-0}" = 1 ]; then
  exit 0
fi

NCX_JOBS=$jobs bash scripts/sanitizers.sh all
NCX_JOBS=$jobs bash scripts/fuzz.sh "${NCX_FUZZ_SECONDS:-120}"
NCX_JOBS=$jobs bash scripts/package-test.sh

if [ "${NCX_CROSS:-1}" = 1 ]; then
  for arch in arm64 armhf; do
    NCX_JOBS=$jobs bash scripts/cross-build.sh "$arch" --test --package
  done
fi
