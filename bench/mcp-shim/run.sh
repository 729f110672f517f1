#!/usr/bin/env bash
# Runs tavrix-mcp and an MCP server on the official Node SDK against the same
# loopback host, in one run: cold start to the initialize answer and the
# tools/call round trip (p50, p99), with the ratios.
# BENCH_BUILD: the build folder (default build/bench, relative to the repository).
# BENCH_STARTS, BENCH_CALLS: how many starts and calls to measure.
set -euo pipefail

source "$(dirname "$0")/../lib.sh"
here="$root/bench/mcp-shim"
bench_build tavrix-mcp mcp_shim_bench_host mcp_shim_exchange_bench
if [ ! -d "$root/tests/mcp-shim/node_modules/@modelcontextprotocol/sdk" ]; then
  bash "$root/scripts/npm-peers"
fi

node "$here/driver.mjs" "$build/mcp-shim/tavrix-mcp" "$here/node-server.mjs" "$build/bench/mcp-shim/mcp_shim_bench_host"
# The host exchange alone, from the shim's own client code: what every
# tools/call pays before the standard streams and the scheduler add theirs.
"$build/bench/mcp-shim/mcp_shim_exchange_bench" --benchmark_min_time=1 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '_(mean|median) '
