#!/usr/bin/env bash
# Runs the bridge's parse → lockdown → JSON step, Boost.JSON's plain parse +
# serialize and Node's JSON.parse + JSON.stringify on the same lines and
# prints the three and the ratios.
# BENCH_BUILD: the build folder (default build/bench, relative to the repository).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
here="$root/bench/cli-bridge"
bench_build bridge_events_bench
bench="$build/bench/cli-bridge/bridge_events_bench"
work="$build/bench/cli-bridge/lines"
mkdir -p "$work"
"$bench" --dump-lines "$work"
# Repetitions in random order, so that a change of the machine's load while
# it runs falls on ours and Boost's alike; the medians are compared.
"$bench" --benchmark_format=json --benchmark_min_time=1 --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  > "$work/ours.json"
for set in recorded big; do
  node "$here/node_json.mjs" "$work/$set.jsonl" 2 > "$work/node-$set.json"
done
node --input-type=module -e '
import { readFileSync } from "node:fs";
const dir = process.argv[1];
const ours = JSON.parse(readFileSync(`${dir}/ours.json`, "utf8")).benchmarks
  .filter((b) => !b.aggregate_name || b.aggregate_name === "median")
  .map((b) => ({ ...b, name: b.run_name ?? b.name }));
const names = { recorded: "recorded_lines", big: "big_tool_result" };
for (const [set, name] of Object.entries(names)) {
  const b = ours.find((x) => x.name === name);
  const plain = ours.find((x) => x.name === `${name}_boost`);
  const node = JSON.parse(readFileSync(`${dir}/node-${set}.json`, "utf8"));
  const mb = b.bytes_per_second / 1e6;
  const plainMb = plain.bytes_per_second / 1e6;
  console.log(`${name}: ours ${b.items_per_second.toFixed(0)} lines/s ${mb.toFixed(1)} MB/s | ` +
    `boost parse+serialize ${plain.items_per_second.toFixed(0)} lines/s ${plainMb.toFixed(1)} MB/s | ` +
    `node parse+stringify ${node.lines_per_second.toFixed(0)} lines/s ${node.mb_per_second.toFixed(1)} MB/s | ` +
    `ours/node ${(mb / node.mb_per_second).toFixed(2)}x, boost/node ${(plainMb / node.mb_per_second).toFixed(2)}x`);
}
' "$work"
