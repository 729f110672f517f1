#!/usr/bin/env bash
# Runs the JSON benchmark and Node's JSON.parse/JSON.stringify on the same
# inputs, and prints both figures and their ratio.
# BENCH_BUILD: the build folder (default build/bench, relative to the repository).
set -euo pipefail

source "$(dirname "$0")/../lib.sh"

bench_beside_node common_json_bench "$root/bench/common/json_bench.js"
