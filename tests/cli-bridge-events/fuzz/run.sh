#!/bin/sh
# Builds the two fuzz targets with clang and runs each for a while, seeded
# with the real CLIs' recorded lines.
#   run.sh <build-folder> [seconds-per-target]
set -eu
build=${1:?build folder}
secs=${2:-180}
here=$(cd "$(dirname "$0")" && pwd)
repo=${TAVRIX_REPO:-$(cd "$here/../../.." && pwd)}
fixtures=$repo/tests/data/real-cli
# clang 14 fails on the function check inside coroutine frames (the runtime
# and process kits the bridge library links), so that one check is left out.
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTAVRIX_FUZZ=ON -DTAVRIX_BENCH=OFF -DTAVRIX_GUI=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined" \
  >/dev/null
ninja -C "$build" -j4 claude_parser_fuzz codex_parser_fuzz
for cli in claude codex; do
  corpus="$build/fuzz-corpus/$cli"
  mkdir -p "$corpus"
  n=0
  for f in "$fixtures"/$cli-*.jsonl; do
    cp "$f" "$corpus/file-$(basename "$f")"
    while IFS= read -r line; do
      n=$((n + 1))
      printf '%s' "$line" > "$corpus/line-$n"
    done < "$f"
  done
  "$build/tests/cli-bridge-events/${cli}_parser_fuzz" -max_total_time="$secs" -max_len=65536 \
    -print_final_stats=1 "$corpus" 2>&1 | tail -n 20
done
