#!/usr/bin/env bash
# Runs the URL benchmark and Node's new URL(...).href on the same corpora in
# the same run, and prints both throughputs and their ratio.
# BENCH_BUILD: the build folder (default build/bench, relative to the repository).
set -euo pipefail

source "$(dirname "$0")/../lib.sh"

bench_build url_bench
bin="$(find "$build" -name url_bench -type f -perm -u+x | head -n 1)"
if [ -z "$bin" ]; then
  echo "url_bench was not built in $build" >&2
  exit 1
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
"$bin" --dump-inputs="$tmp"
"$bin" --benchmark_min_time=1 --benchmark_out="$tmp/ours.json" --benchmark_out_format=json
node "$root/bench/url/url_bench.mjs" "$tmp" "$tmp/ours.json"
