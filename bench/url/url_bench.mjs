// Node's side of the URL benchmark: new URL(input, base).href over the same
// corpora, then both throughputs and their ratio beside ours.
import { readFileSync } from 'node:fs';

const [dir, oursPath] = process.argv.slice(2);
const load = (name) =>
  readFileSync(`${dir}/${name}.jsonl`, 'utf8').split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));

function measure(corpus) {
  let sink = 0;
  const once = () => {
    for (const { input, base } of corpus) {
      try {
        sink += (base === null ? new URL(input) : new URL(input, base)).href.length;
      } catch {
        sink += 1;
      }
    }
  };
  for (let i = 0; i < 20; i++) once(); // warm up the JIT
  let rounds = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < 1_000_000_000n) {
    once();
    rounds++;
    elapsed = process.hrtime.bigint() - start;
  }
  if (sink === 0) console.log('');
  return (rounds * corpus.length) / (Number(elapsed) / 1e9);
}

const ours = JSON.parse(readFileSync(oursPath, 'utf8'));
const oursRate = (name) => ours.benchmarks.find((b) => b.name.split("/")[0] === name).items_per_second;

console.log('corpus                 ours (URL/s)    node (URL/s)   ratio');
for (const [label, file, bench] of [
  ['urltestdata inputs', 'wpt', 'BM_ParseHref_Wpt'],
  ['ordinary https URLs', 'https', 'BM_ParseHref_Https'],
]) {
  const node = measure(load(file));
  const mine = oursRate(bench);
  console.log(
    `${label.padEnd(22)} ${mine.toExponential(3).padStart(12)}    ${node.toExponential(3).padStart(12)}   ${(mine / node).toFixed(2)}x`,
  );
}
