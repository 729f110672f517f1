#!/usr/bin/env bash
# The desktop program as the page sees it, under an Xvfb of its own:
# a CLI line to its "cli://event" in the page (p50, p99) beside the floor of
# the webview layer alone plus one pipe hop, and event throughput from one
# session and from many at once beside the webview layer's own emit rate.
# Usage: bench/desktop-page/run.sh [samples] [flood lines] [sessions] [rounds]
#   BENCH_BUILD  the build folder (default build/bench)
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$root"
bench_build desktop_page_events_bench tavrix-bench-events-cli
bench_xvfb
echo "nproc $(nproc); $(uptime | sed 's/^ *//')"
"$build/bench/desktop-page/desktop_page_events_bench" "$@"
