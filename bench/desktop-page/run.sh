#!/usr/bin/env bash
# The desktop program as the page sees it, under an Xvfb of its own:
#   events  a CLI line to its "cli://event" in the page (p50, p99) beside the
#           floor of the webview layer alone plus one pipe hop, and event
#           throughput from one session and from many at once beside the
#           webview layer's own emit rate
#   tools   a tool call's round trip CLI -> tavrix-mcp -> host -> page ->
#           cli_tool_result -> back (p50, p99) beside the same round trip
#           answered by native code, and the webview layer's own share
#   memory  the program's own resident memory idle and per open idle session
# Usage: bench/desktop-page/run.sh [samples] [flood lines] [sessions] [rounds]
#   (the arguments are the events benchmark's)
#   BENCH_BUILD            the build folder (default build/bench)
#   BENCH_PAGE             which of them run (default "events tools memory")
#   BENCH_TOOL_CALLS       tool calls timed on each side (default 3000)
#   BENCH_MEMORY_SESSIONS  sessions in each batch of the memory figure (default 10)
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$root"
bench_build desktop_page_events_bench tavrix-bench-events-cli desktop_page_tools_bench desktop_page_memory_bench
bench_xvfb
echo "nproc $(nproc); $(uptime | sed 's/^ *//')"
dir="$build/bench/desktop-page"
for b in ${BENCH_PAGE:-events tools memory}; do
  case "$b" in
    events) "$dir/desktop_page_events_bench" "$@" ;;
    tools) "$dir/desktop_page_tools_bench" "${BENCH_TOOL_CALLS:-3000}" ;;
    memory) "$dir/desktop_page_memory_bench" "${BENCH_MEMORY_SESSIONS:-10}" ;;
    *) echo "unknown page benchmark: $b" >&2; exit 2 ;;
  esac
  echo
done
