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
const node = {
  BM_ReadStrictLarge: measure(() => { sink += JSON.parse(large) ? 1 : 0; }),
  BM_WriteSortedLarge: measure(() => { sink += JSON.stringify(largeValue).length; }),
  BM_ReadStrictSmall: measure(() => { for (const l of small) sink += JSON.parse(l) ? 1 : 0; }),
  BM_WriteSortedSmall: measure(() => { for (const v of smallValues) sink += JSON.stringify(v).length; }),
};

const toUs = { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 };
const ours = {};
if (oursFile) {
  for (const b of JSON.parse(fs.readFileSync(oursFile, 'utf8')).benchmarks) {
    ours[b.name] = b.real_time * toUs[b.time_unit];
  }
}

const label = {
  BM_ReadStrictLarge: `read, 1 line of ${Buffer.byteLength(large)} bytes`,
  BM_WriteSortedLarge: 'write, the same value',
  BM_ReadStrictSmall: `read, ${small.length} small lines`,
  BM_WriteSortedSmall: 'write, the same values',
};
console.log('');
console.log('case'.padEnd(36) + 'ours (us)'.padStart(12) + 'node (us)'.padStart(12) + 'node/ours'.padStart(11));
for (const [name, n] of Object.entries(node)) {
  const o = ours[name];
  console.log(label[name].padEnd(36) + (o ? o.toFixed(1) : '-').padStart(12) + n.toFixed(1).padStart(12) +
              (o ? (n / o).toFixed(2) : '-').padStart(11));
}
console.log('(ours: strict read with duplicate and UTF-8 checks, sorted write; node: JSON.parse, JSON.stringify)');
if (sink === -1) console.log(sink);
