#!/usr/bin/env bash
# The session host in one run: the floor of one loopback HTTP exchange on a
# new connection (a minimal Beast server and the shim's client), the host
# alone on a new connection per request (tool list and tool call, the page
# answering at once), and the tool-call round trip through the real
# tavrix-mcp (standard streams, host, page thread, back); p50 and p99 each.
# BENCH_BUILD: the build folder (default build/bench, relative to the repository).
# BENCH_CALLS: how many exchanges of each kind (default 3000).
set -euo pipefail

source "$(dirname "$0")/../lib.sh"
bench_build desktop_host_bench tavrix-mcp
echo "nproc $(nproc); $(uptime | sed 's/^ *//')"
"$build/bench/desktop-host/desktop_host_bench" "${BENCH_CALLS:-3000}"
