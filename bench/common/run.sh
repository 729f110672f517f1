#!/usr/bin/env bash
# Runs the JSON benchmark and Node's JSON.parse/JSON.stringify on the same
# inputs, and prints both figures and their ratio.
# BENCH_BUILD: the build folder (default build/bench, relative to the repository).
set -euo pipefail

source "$(dirname "$0")/../lib.sh"

# Repetitions in random order, so that a change of the machine's load while
# it runs falls on ours and Boost's alike; the medians are compared.
bench_beside_node common_json_bench "$root/bench/common/json_bench.js" \
  --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true
