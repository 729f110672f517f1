// The same MCP server written on the official SDK, forwarding to the same
// loopback host: the reference the benchmark compares against.
import fs from 'node:fs';
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { Server } from '../../tests/mcp-shim/node_modules/@modelcontextprotocol/sdk/dist/esm/server/index.js';
import { StdioServerTransport } from '../../tests/mcp-shim/node_modules/@modelcontextprotocol/sdk/dist/esm/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '../../tests/mcp-shim/node_modules/@modelcontextprotocol/sdk/dist/esm/types.js';

const base = process.env.TAVRIX_HOST_URL.replace(/\/+$/, '');
const secret = fs.readFileSync(process.env.TAVRIX_SECRET_FILE, 'utf8').trim();
let cache = null;
// BENCH_FRESH_CONNECTIONS=1: one connection per request, as tavrix-mcp does,
// for a like-for-like figure; otherwise fetch keeps its connections alive.
const fresh = process.env.BENCH_FRESH_CONNECTIONS === '1';
const freshAgent = new http.Agent({ keepAlive: false });

function postFresh(url, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: 'POST', headers, agent: freshAgent, timeout: 30000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const server = new Server({ name: 'tavrix-node', version: '0.1.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => {
  if (!cache) {
    const res = await fetch(`${base}/v1/tools`, { headers: { 'X-Tavrix-Session': secret } });
    const list = await res.json();
    cache = list.map((t) => ({ name: t.name, description: t.description, inputSchema: t.input_schema, _meta: { 'anthropic/alwaysLoad': true } }));
  }
  return { tools: cache };
});
server.setRequestHandler(CallToolRequestSchema, async (req) => {
  const body = JSON.stringify({ arguments: req.params.arguments ?? {}, call_id: `c-${randomUUID().replaceAll('-', '')}`, name: req.params.name });
  const headers = { 'X-Tavrix-Session': secret, 'content-type': 'application/json' };
  const answer = fresh
    ? await postFresh(`${base}/v1/tool-calls`, headers, body)
    : await (await fetch(`${base}/v1/tool-calls`, { method: 'POST', headers, body, signal: AbortSignal.timeout(30000) })).json();
  return { content: [{ type: 'text', text: JSON.stringify(answer.result) }], isError: answer.is_error };
});
await server.connect(new StdioServerTransport());
