#!/usr/bin/env bash
# The asynchronous kit's hand-offs: channel items, cross-thread sends, mutex
# hand-overs and time-outs per second; a timer's tick rate during a flood as
# a share of its rate without one; and how long a child's start holds the
# loop thread, for a small and for large executables.
# BENCH_BUILD: the build folder (default build/bench, relative to the repository).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_build runtime_bench spawn_bench
"$build/bench/runtime/runtime_bench" --benchmark_min_time=1
"$build/bench/runtime/spawn_bench"
