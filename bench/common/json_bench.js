// Node's JSON.parse and JSON.stringify on the inputs that common_json_bench
// wrote, and the two programs' figures side by side.
// Usage: node json_bench.js INPUT_DIR [OURS_BENCHMARK_JSON]
'use strict';
const fs = require('fs');
const path = require('path');

const dir = process.argv[2];
const oursFile = process.argv[3];
const large = fs.readFileSync(path.join(dir, 'large.json'), 'utf8').replace(/\n$/, '');
const small = fs.readFileSync(path.join(dir, 'small.jsonl'), 'utf8').split('\n').filter((l) => l);

// Mean time of one call of fn in microseconds, over at least `minMs` after a warm-up.
function measure(fn, minMs = 1000) {
  for (let i = 0; i < 5; i++) fn();
  let iterations = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  const limit = BigInt(minMs) * 1000000n;
  while (elapsed < limit) {
    fn();
    iterations++;
    elapsed = process.hrtime.bigint() - start;
  }
  return Number(elapsed) / 1000 / iterations;
}

let sink = 0;
const largeValue = JSON.parse(large);
const smallValues = small.map((l) => JSON.parse(l));
const readLarge = measure(() => { sink += JSON.parse(large) ? 1 : 0; });
const readSmall = measure(() => { for (const l of small) sink += JSON.parse(l) ? 1 : 0; });

const toUs = { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 };
const ours = {};
if (oursFile) {
  // One figure a benchmark: the median when it ran repeatedly.
  for (const b of JSON.parse(fs.readFileSync(oursFile, 'utf8')).benchmarks) {
    if (b.aggregate_name && b.aggregate_name !== 'median') continue;
    ours[b.run_name ?? b.name] = b.real_time * toUs[b.time_unit];
  }
}

// Each row: our benchmark, Boost.JSON's plain counterpart, Node's time.
const rows = [
  [`strict read, 1 line of ${Buffer.byteLength(large)} bytes`, 'BM_ReadStrictLarge', 'BM_BoostParseLarge', readLarge],
  ['lenient read, the same line', 'BM_ReadLenientLarge', 'BM_BoostParseLarge', readLarge],
  ['sorted write, the same value', 'BM_WriteSortedLarge', 'BM_BoostSerializeLarge',
    measure(() => { sink += JSON.stringify(largeValue).length; })],
  [`strict read, ${small.length} small lines`, 'BM_ReadStrictSmall', 'BM_BoostParseSmall', readSmall],
  ['lenient read, the same lines', 'BM_ReadLenientSmall', 'BM_BoostParseSmall', readSmall],
  ['sorted write, the same values', 'BM_WriteSortedSmall', 'BM_BoostSerializeSmall',
    measure(() => { for (const v of smallValues) sink += JSON.stringify(v).length; })],
];

const fmt = (x) => (x === undefined ? '-' : x.toFixed(1));
const ratio = (a, b) => (a === undefined || b === undefined ? '-' : (a / b).toFixed(2));
console.log('');
console.log('case'.padEnd(44) + 'ours (us)'.padStart(11) + 'boost (us)'.padStart(12) +
            'ours/boost'.padStart(12) + 'node (us)'.padStart(11) + 'node/ours'.padStart(11));
for (const [label, mine, theirs, node] of rows) {
  const o = ours[mine];
  const b = ours[theirs];
  console.log(label.padEnd(44) + fmt(o).padStart(11) + fmt(b).padStart(12) + ratio(o, b).padStart(12) +
              fmt(node).padStart(11) + ratio(node, o).padStart(11));
}
console.log('(ours: our readers with their checks, sorted write; boost: boost::json::parse with default options, ' +
            'boost::json::serialize; node: JSON.parse, JSON.stringify)');
if (sink === -1) console.log(sink);
