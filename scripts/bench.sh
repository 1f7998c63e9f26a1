#!/usr/bin/env bash
# Measures the request path of the extension (not a test: nothing fails on a
# number). Installs what is missing, builds a Release tree in build-bench with
# the benchmarks on, and runs:
#   1. the side-by-side benchmark: bare expat parse, POCO SAX parse, libyang
#      <rpc> parse and the extension's execute entry at logging levels 2 and
#      8, for three requests, then the ratio table and the heap allocations
#      per request;
#   2. the long run: one million mixed valid and invalid requests in one
#      process, with resident memory and live heap before and after;
#   3. the daemon under one user's hostile load at the shipped unit's limits
#      (bench/fairness/fairness_bench.py, as root: it makes OS users): the
#      other users' latencies and fresh connections served, peak memory.
#
# Usage: scripts/bench.sh [Google Benchmark flags, e.g. --benchmark_filter=small]
# Environment:
#   NCX_SKIP_INSTALL=1       do not run scripts/install-deps.sh (needs root)
#   NCX_BENCH_REPETITIONS=N  repetitions of each benchmark (default 10, of at
#                            least 0.2 s each); the ratios use the medians
#   NCX_BENCH_REQUESTS=N     requests of the long run (default 1000000)
#   NCX_FAIRNESS=0           leave out the hostile-load run
#   NCX_FAIRNESS_SECONDS=N   seconds of each of its shapes (default 20)
#   NCX_FAIRNESS_JSON=FILE   its results as JSON as well
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${NCX_SKIP_INSTALL:-0}" != 1 ]; then
  bash scripts/install-deps.sh
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DNCX_BUILD_BENCHMARKS=ON
cmake --build build-bench -j2 --target ncx_bench
if [ "${NCX_FAIRNESS:-1}" != 0 ]; then
  cmake --build build-bench -j2 --target nc-reference-host nc_extension_copydeleteconfig
fi

bench=build-bench/bench/ncx_bench
# The repetitions are short and interleaved at random, so that a slow moment
# of a shared machine spreads over all the benchmarks instead of hitting one.
"$bench" --benchmark_repetitions="${NCX_BENCH_REPETITIONS:-10}" \
  --benchmark_min_time=0.2 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true "$@"
echo
"$bench" --million="${NCX_BENCH_REQUESTS:-1000000}"

if [ "${NCX_FAIRNESS:-1}" != 0 ]; then
  echo
  if [ "$(id -u)" = 0 ]; then
    python3 bench/fairness/fairness_bench.py --program build-bench/bin/nc-reference-host \
      ${NCX_FAIRNESS_JSON:+--json "$NCX_FAIRNESS_JSON"}
  else
    echo "hostile-load run left out: it needs root (it makes OS users)"
  fi
fi
