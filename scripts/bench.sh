#!/usr/bin/env bash
# Measures the request path of the extension (not a test: nothing fails on a
# number). Installs what is missing, builds a Release tree in build-bench with
# the benchmarks on, and runs:
#   1. the side-by-side benchmark: bare expat parse, POCO SAX parse, libyang
#      <rpc> parse and the extension's execute entry at logging levels 2 and
#      8, for three requests, then the ratio table and the heap allocations
#      per request;
#   2. the long run: one million mixed valid and invalid requests in one
#      process, with resident memory and live heap before and after.
#
# Usage: scripts/bench.sh [Google Benchmark flags, e.g. --benchmark_filter=small]
# Environment:
#   NCX_SKIP_INSTALL=1       do not run scripts/install-deps.sh (needs root)
#   NCX_BENCH_REPETITIONS=N  repetitions of each benchmark (default 10, of at
#                            least 0.2 s each); the ratios use the medians
#   NCX_BENCH_REQUESTS=N     requests of the long run (default 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${NCX_SKIP_INSTALL:-0}" != 1 ]; then
  bash scripts/install-deps.sh
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DNCX_BUILD_BENCHMARKS=ON
cmake --build build-bench -j2 --target ncx_bench

bench=build-bench/bench/ncx_bench
# The repetitions are short and interleaved at random, so that a slow moment
# of a shared machine spreads over all the benchmarks instead of hitting one.
"$bench" --benchmark_repetitions="${NCX_BENCH_REPETITIONS:-10}" \
  --benchmark_min_time=0.2 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true "$@"
echo
"$bench" --million="${NCX_BENCH_REQUESTS:-1000000}"
