#!/usr/bin/env bash
# Runs the JSON benchmark and Node's JSON.parse/JSON.stringify on the same
# inputs, and prints both figures and their ratio.
# BENCH_BUILD: the build folder (default build/bench, relative to the repository).
set -euo pipefail

source "$(dirname "$0")/../lib.sh"

bench_build common_json_bench
bin="$(find "$build" -name common_json_bench -type f -perm -u+x | head -n 1)"
if [ -z "$bin" ]; then
  echo "common_json_bench was not built in $build" >&2
  exit 1
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
"$bin" --dump-inputs="$tmp"
"$bin" --benchmark_min_time=1 --benchmark_out="$tmp/ours.json" --benchmark_out_format=json
node "$root/bench/common/json_bench.js" "$tmp" "$tmp/ours.json"
