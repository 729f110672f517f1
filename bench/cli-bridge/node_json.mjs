// Node's JSON.parse + JSON.stringify of the same lines, for comparison.
// Usage: node node_json.mjs <file.jsonl> [seconds]
import { readFileSync } from 'node:fs';

const file = process.argv[2];
const seconds = Number(process.argv[3] ?? 2);
const lines = readFileSync(file, 'utf8').split('\n').filter((l) => l.length > 0);
const bytes = lines.reduce((n, l) => n + Buffer.byteLength(l), 0);

let sink = 0;
const pass = () => {
  for (const l of lines) sink += JSON.stringify(JSON.parse(l)).length;
};
for (let i = 0; i < 3; i++) pass();  // warm up
let iterations = 0;
const start = process.hrtime.bigint();
let elapsed = 0;
while (elapsed < seconds) {
  pass();
  iterations++;
  elapsed = Number(process.hrtime.bigint() - start) / 1e9;
}
console.log(JSON.stringify({
  lines_per_second: (iterations * lines.length) / elapsed,
  mb_per_second: (iterations * bytes) / elapsed / 1e6,
  sink: sink > 0,
}));
