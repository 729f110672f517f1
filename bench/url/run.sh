#!/usr/bin/env bash
# Runs the URL benchmark and Node's new URL(...).href on the same corpora in
# the same run, and prints both throughputs and their ratio.
# BENCH_BUILD: the build folder (default build/bench, relative to the repository).
set -euo pipefail

source "$(dirname "$0")/../lib.sh"

bench_beside_node url_bench "$root/bench/url/url_bench.mjs"
