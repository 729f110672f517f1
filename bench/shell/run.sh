#!/usr/bin/env bash
# Start-up time from exec to the start page's load event, and the program's
# own resident memory (WebKit's web process not counted), for tavrix-desktop
# and for a bare WebKitGTK program showing the same page from disk, in the
# same run, alternating. Usage: bench/shell/run.sh [repetitions]
#   BENCH_BUILD  the build folder (default build/bench)
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$root"
reps="${1:-9}"
bench_build tavrix-desktop-startup bare-webview
echo "nproc $(nproc); $(uptime | sed 's/^ *//')"
probe="$build/bench/shell/tavrix-desktop-startup"
bare="$build/bench/shell/bare-webview"
bundle="$(cat "$build/bench/shell/bundle_dir.txt")"
for p in "$probe" "$bare"; do
  [ -x "$p" ] || { echo "missing $p (build with TAVRIX_GUI=ON)" >&2; exit 1; }
done

work="$(mktemp -d)"
cleanup() { [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 2>/dev/null &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache"
export XDG_CONFIG_HOME="$work/home/config" XDG_RUNTIME_DIR="$work/home/run" GDK_BACKEND=x11
mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# One run: prints "<ms from exec to load> <rss KiB>".
measure() {
  local start out loaded rss
  start=$(date +%s%N)
  out=$(timeout 60 "$@") || { echo "run failed: $*" >&2; return 1; }
  loaded=$(awk '/^loaded_ns/ {print $2}' <<<"$out")
  rss=$(awk '/^rss_kib/ {print $2}' <<<"$out")
  echo "$(( (loaded - start) / 1000 ))" "$rss"
}

# One warm-up each (caches), then alternate.
measure "$bare" "file://$bundle/index.html" > /dev/null
measure "$probe" > /dev/null
: > "$work/bare"; : > "$work/desk"
for _ in $(seq "$reps"); do
  measure "$bare" "file://$bundle/index.html" >> "$work/bare"
  measure "$probe" >> "$work/desk"
done

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
bare_us=$(cut -d' ' -f1 "$work/bare" | median)
desk_us=$(cut -d' ' -f1 "$work/desk" | median)
bare_rss=$(cut -d' ' -f2 "$work/bare" | median)
desk_rss=$(cut -d' ' -f2 "$work/desk" | median)
awk -v b="$bare_us" -v d="$desk_us" -v br="$bare_rss" -v dr="$desk_rss" -v n="$reps" 'BEGIN {
  printf "start-up to load event (median of %d): bare webview %.1f ms, tavrix-desktop %.1f ms, ratio %.2f (goal <= 1.20)\n", n, b/1000, d/1000, d/b
  printf "own resident memory at load (median): bare webview %.1f MiB, tavrix-desktop %.1f MiB\n", br/1024, dr/1024
}'
