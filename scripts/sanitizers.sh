#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers:
#   asan  the whole test suite built with AddressSanitizer and
#         UndefinedBehaviorSanitizer (leak checking on, every process halting
#         on its first error), in build-asan;
#   tsan  the concurrency tests built with ThreadSanitizer, in build-tsan
#         (only the test binaries that hold them are built).
#
# Usage: scripts/sanitizers.sh [asan|tsan|all]     (default: all)
# Environment: CC and CXX pick the compiler on a fresh build directory (gcc
# by default; clang works too); NCX_JOBS the parallel jobs (default 2).
#
# Debian's POCO and expat are not instrumented. ASan still sees their heap
# (malloc and free are intercepted) and their leaks; TSan sees their locks
# through the pthread interceptors but not their memory accesses. Neither
# run needs a suppression today; if one ever does, add it to
# scripts/sanitizers/<tool>.supp with a comment that explains the report.
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}
jobs=${NCX_JOBS:-2}
supp_dir=$(pwd)/scripts/sanitizers

case "$what" in
asan | tsan | all) ;;
*)
  echo "usage: $0 [asan|tsan|all]" >&2
  exit 2
  ;;
esac

# -O1 as the sanitizers' documentation advises, and line tables for their
# stack traces: the sanitized build compiles in half the time of -O2 -g.
optimise=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

# A suppressions option for a tool when its file has entries.
suppressions() {
  local file="$supp_dir/$1.supp"
  if [[ -f "$file" ]] && grep -qv '^\s*\(#\|$\)' "$file"; then
    echo ":suppressions=$file"
  fi
}

run_asan() {
  echo "== ASan+UBSan: the whole test suite (build-asan)"
  cmake -S . -B build-asan "${optimise[@]}" \
    -DNCX_SANITIZE=address,undefined -DNCX_BUILD_TESTS=ON
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_string_checks=1:check_initialization_order=1:detect_odr_violation=2$(suppressions asan)" \
  LSAN_OPTIONS="report_objects=1$(suppressions lsan)" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1$(suppressions ubsan)" \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900
}

# The tests that run threads against one another.
tsan_binaries=(extension_tests hardening_tests host_common_test refhost_daemon_unit_test)
tsan_tests='Concurrency\.|Threads\.|PerThread'

run_tsan() {
  echo "== TSan: the concurrency tests (build-tsan)"
  cmake -S . -B build-tsan "${optimise[@]}" \
    -DNCX_SANITIZE=thread -DNCX_BUILD_TESTS=ON
  cmake --build build-tsan -j"$jobs" --target "${tsan_binaries[@]}"
  # ThreadSanitizer's shadow memory layout does not fit every address space
  # randomisation of recent kernels; run without it where possible.
  local norandom=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    norandom=(setarch "$(uname -m)" -R)
  fi
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4$(suppressions tsan)" \
    "${norandom[@]}" ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 900 \
    -R "$tsan_tests" --no-tests=error
}

if [[ "$what" == asan || "$what" == all ]]; then
  run_asan
fi
if [[ "$what" == tsan || "$what" == all ]]; then
  run_tsan
fi
