// Reads JSON lines {"input": ..., "base": ... or null} from the file named by
// the first argument and prints, per line, {"href": ...} from Node's URL, or
// {"failure": true}.
import { readFileSync } from 'node:fs';

const lines = readFileSync(process.argv[2], 'utf8').split('\n');
const out = [];
for (const line of lines) {
  if (line === '') continue;
  const { input, base } = JSON.parse(line);
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    out.push(JSON.stringify({ href: url.href }));
  } catch {
    out.push(JSON.stringify({ failure: true }));
  }
}
process.stdout.write(out.join('\n') + '\n');
