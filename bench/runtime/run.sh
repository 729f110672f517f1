#!/usr/bin/env bash
# The asynchronous kit's hand-offs: channel items, cross-thread sends, mutex
# hand-overs and time-outs per second.
# BENCH_BUILD: the build folder (default build/bench, relative to the repository).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_build runtime_bench
"$build/bench/runtime/runtime_bench" --benchmark_min_time=1
