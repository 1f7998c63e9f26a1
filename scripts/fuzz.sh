#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 under ASan+UBSan (build-fuzz)
# and runs each for a bounded time on a fresh copy of the seed corpus, with
# the NETCONF dictionary. Exits non-zero when a target found something.
#
# Usage: scripts/fuzz.sh [seconds per target]      (default 120)
# Environment: NCX_JOBS (default 2): with 2 or more, the targets run side by
# side, one process each; NCX_FUZZ_TARGETS to run only some of them.
#
# A finding is written to build-fuzz/fuzz-run/<target>/finding-*; the log
# beside it has the report. Once its cause is mended, copy the finding into
# the target's corpus (fuzz/corpus/<target>/ for a target that has a folder
# there, fuzz/corpus/ otherwise) under a name that says what it is: the
# corpus replay test of the normal build (<target>.replay) then runs it for
# good. What a run adds to the corpus stays in
# build-fuzz/fuzz-run/<target>/corpus; to keep the new coverage, merge it:
#   build-fuzz/fuzz/<target> -merge=1 fuzz/corpus[/<target>] build-fuzz/fuzz-run/<target>/corpus
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-120}
jobs=${NCX_JOBS:-2}
read -r -a targets <<<"${NCX_FUZZ_TARGETS:-fuzz_request fuzz_xml fuzz_session fuzz_rules fuzz_read}"
root=$(pwd)
run_dir=$root/build-fuzz/fuzz-run

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DNCX_BUILD_FUZZERS=ON -DNCX_BUILD_TESTS=OFF -DNCX_BUILD_BENCHMARKS=OFF \
  -DNCX_SANITIZE=address,undefined
cmake --build build-fuzz -j"$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# One target: a fresh copy of the corpus, then libFuzzer for the given time.
# Inputs slower than 10 s count as hangs; the memory limit stays at its
# 2 GB default (expat stops entity expansion far below it).
# A target with a corpus folder of its own is seeded from it, and with a
# dictionary of its own (fuzz/<target>.dict) when there is one.
fuzz_one() {
  local target=$1 dir=$run_dir/$1 seeds=fuzz/corpus dict=$root/fuzz/netconf.dict
  if [ -d "fuzz/corpus/$target" ]; then
    seeds=fuzz/corpus/$target
  fi
  if [ -f "fuzz/$target.dict" ]; then
    dict=$root/fuzz/$target.dict
  fi
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  find "$seeds" -maxdepth 1 -type f -exec cp -t "$dir/corpus/" {} +
  (
    cd "$dir"
    "$root/build-fuzz/fuzz/$target" -dict="$dict" \
      -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$dir/finding-" corpus >"$dir/log" 2>&1
  )
}

pids=()
status=0
for target in "${targets[@]}"; do
  echo "== $target: ${seconds} s (log: $run_dir/$target/log)"
  if ((jobs >= 2)); then
    fuzz_one "$target" &
    pids+=($!)
  elif ! fuzz_one "$target"; then
    status=1
  fi
done
for pid in "${pids[@]}"; do
  if ! wait "$pid"; then
    status=1
  fi
done

for target in "${targets[@]}"; do
  log=$run_dir/$target/log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  echo "$target: ${runs:-?} executions (${rate:-?}/s), ${cov:-no coverage line}"
  if compgen -G "$run_dir/$target/finding-*" >/dev/null; then
    echo "$target: FINDING" "$run_dir/$target"/finding-*
    grep -E -m 20 'ERROR|SUMMARY|fuzz_(request|xml|session|rules|read):|runtime error' "$log" || true
    status=1
  fi
done
exit "$status"
