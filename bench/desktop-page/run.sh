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
#   BENCH_BUILD            the build folder (default build/bench)
#   BENCH_PAGE             which of them run (default "events tools memory")
#   BENCH_EVENT_SAMPLES    latency samples of each side (default 3000)
#   BENCH_EVENT_LINES      text deltas per session in a flood (default 10000)
#   BENCH_EVENT_SESSIONS   sessions flooding at once (default 20)
#   BENCH_EVENT_ROUNDS     floods of each kind; the median counts (default 5)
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
    events) "$dir/desktop_page_events_bench" "${BENCH_EVENT_SAMPLES:-3000}" "${BENCH_EVENT_LINES:-10000}" \
              "${BENCH_EVENT_SESSIONS:-20}" "${BENCH_EVENT_ROUNDS:-5}" ;;
    tools) "$dir/desktop_page_tools_bench" "${BENCH_TOOL_CALLS:-3000}" ;;
    memory) "$dir/desktop_page_memory_bench" "${BENCH_MEMORY_SESSIONS:-10}" ;;
    *) echo "unknown page benchmark: $b" >&2; exit 2 ;;
  esac
  echo
done
