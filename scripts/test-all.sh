#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the whole suite in an ordinary build (the fuzz corpus is replayed there
#      as ordinary tests);
#   2. the whole suite again under AddressSanitizer and
#      UndefinedBehaviorSanitizer, and the concurrency tests under
#      ThreadSanitizer (scripts/sanitizers.sh);
#   3. each fuzz target for a bounded time under ASan+UBSan (scripts/fuzz.sh;
#      NCX_FUZZ_SECONDS per target, default 120).
# Set NCX_QUICK=1 to run only the first step.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600

if [ "${NCX_QUICK:-0}" = 1 ]; then
  exit 0
fi

NCX_JOBS=$jobs bash scripts/sanitizers.sh all
NCX_JOBS=$jobs bash scripts/fuzz.sh "${NCX_FUZZ_SECONDS:-120}"
