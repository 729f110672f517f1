// Measures both MCP servers in one run: cold start to the initialize answer,
// and the tools/call round trip (p50, p99), over raw JSON-RPC lines.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const [ours, nodeServer, hostProgram] = process.argv.slice(2);
const starts = Number(process.env.BENCH_STARTS ?? 30);
const calls = Number(process.env.BENCH_CALLS ?? 3000);
const secret = 'ab'.repeat(32);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrix-mcp-bench-'));
const secretFile = path.join(dir, 'secret');
fs.writeFileSync(secretFile, secret);

const host = spawn(hostProgram, [secret], { stdio: ['pipe', 'pipe', 'inherit'] });
const port = await new Promise((resolve) => host.stdout.once('data', (d) => resolve(Number(String(d).trim()))));
const env = { PATH: process.env.PATH, TAVRIX_HOST_URL: `http://127.0.0.1:${port}`, TAVRIX_SECRET_FILE: secretFile };
const servers = { ours: [ours, [], env], node: [process.execPath, [nodeServer], env],
  fresh: [process.execPath, [nodeServer], { ...env, BENCH_FRESH_CONNECTIONS: '1' }] };

function start(kind) {
  const [cmd, args, childEnv] = servers[kind];
  const child = spawn(cmd, args, { env: childEnv, stdio: ['pipe', 'pipe', 'inherit'] });
  let buf = '';
  const waiting = [];
  child.stdout.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      waiting.shift()?.(line);
    }
  });
  const ask = (msg) => new Promise((resolve) => { waiting.push(resolve); child.stdin.write(JSON.stringify(msg) + '\n'); });
  const tell = (msg) => child.stdin.write(JSON.stringify(msg) + '\n');
  const stop = () => new Promise((resolve) => { child.once('exit', resolve); child.stdin.end(); });
  return { ask, tell, stop };
}

const init = { jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } } };
const ms = (a, b) => Number(b - a) / 1e6;
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };

const startTimes = { ours: [], node: [] };
for (let i = 0; i < starts; i++) {
  for (const kind of i % 2 ? ['node', 'ours'] : ['ours', 'node']) {
    const t0 = process.hrtime.bigint();
    const s = start(kind);
    const answer = JSON.parse(await s.ask(init));
    startTimes[kind].push(ms(t0, process.hrtime.bigint()));
    if (!answer.result) throw new Error(`${kind}: no initialize result`);
    await s.stop();
  }
}

const trips = { ours: [], node: [], fresh: [] };
const running = {};
for (const kind of ['ours', 'node', 'fresh']) {
  const s = start(kind);
  await s.ask(init);
  s.tell({ jsonrpc: '2.0', method: 'notifications/initialized' });
  await s.ask({ jsonrpc: '2.0', id: 1, method: 'tools/list' });
  running[kind] = s;
}
let id = 2;
for (let i = 0; i < calls; i++) {
  for (const kind of i % 2 ? ['fresh', 'node', 'ours'] : ['ours', 'node', 'fresh']) {
    const t0 = process.hrtime.bigint();
    const answer = JSON.parse(await running[kind].ask({ jsonrpc: '2.0', id: id++, method: 'tools/call', params: { name: 'echo', arguments: { text: 'hello', n: i } } }));
    trips[kind].push(ms(t0, process.hrtime.bigint()));
    if (answer.result?.isError !== false) throw new Error(`${kind}: call failed ${JSON.stringify(answer)}`);
  }
}
// For reading the figures: the stdio hop alone (ping) and one request of
// the host on a new connection, which every tavrix-mcp call includes.
const pings = { ours: [], node: [], fresh: [] };
for (let i = 0; i < calls; i++) {
  for (const kind of ['ours', 'node']) {
    const t0 = process.hrtime.bigint();
    await running[kind].ask({ jsonrpc: '2.0', id: id++, method: 'ping' });
    pings[kind].push(ms(t0, process.hrtime.bigint()));
  }
}
const direct = [];
const agent = new http.Agent({ keepAlive: false });
for (let i = 0; i < calls; i++) {
  const t0 = process.hrtime.bigint();
  await new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/v1/tool-calls', method: 'POST', agent,
      headers: { 'X-Tavrix-Session': secret, 'content-type': 'application/json' } }, (res) => { res.resume(); res.on('end', resolve); });
    req.on('error', reject);
    req.end(JSON.stringify({ arguments: { text: 'hello', n: i }, call_id: 'c-0', name: 'echo' }));
  });
  direct.push(ms(t0, process.hrtime.bigint()));
}
for (const s of Object.values(running)) await s.stop();
host.stdin.end();
fs.rmSync(dir, { recursive: true, force: true });

const f = (x) => x.toFixed(3);
const so = pct(startTimes.ours, 0.5), sn = pct(startTimes.node, 0.5);
console.log(`cold start to initialize answer (median of ${starts}): tavrix-mcp ${f(so)} ms | node SDK ${f(sn)} ms | ours/node ${f(so / sn)} (goal <= 0.1)`);
for (const p of [0.5, 0.99]) {
  const o = pct(trips.ours, p), n = pct(trips.node, p);
  console.log(`tools/call round trip p${p * 100} (${calls} calls): tavrix-mcp ${f(o)} ms | node SDK ${f(n)} ms | node/ours ${f(n / o)}x` + (p === 0.5 ? ' (goal >= 5)' : ''));
}
console.log(`context p50: ping tavrix-mcp ${f(pct(pings.ours, 0.5))} ms | ping node SDK ${f(pct(pings.node, 0.5))} ms | ` +
  `the host alone on a new connection ${f(pct(direct, 0.5))} ms`);
{
  const o = pct(trips.ours, 0.5), n = pct(trips.fresh, 0.5);
  console.log(`like for like, node SDK also on a new connection per call: p50 ${f(n)} ms | node/ours ${f(n / o)}x; ` +
    `p99 ${f(pct(trips.fresh, 0.99))} ms | node/ours ${f(pct(trips.fresh, 0.99) / pct(trips.ours, 0.99))}x`);
}
