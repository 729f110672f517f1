// The same MCP server written on the official SDK, forwarding to the same
// loopback host: the reference the benchmark compares against.
import fs from 'node:fs';
import { randomUUID } from 'node:crypto';
import { Server } from '../../tests/mcp-shim/node_modules/@modelcontextprotocol/sdk/dist/esm/server/index.js';
import { StdioServerTransport } from '../../tests/mcp-shim/node_modules/@modelcontextprotocol/sdk/dist/esm/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '../../tests/mcp-shim/node_modules/@modelcontextprotocol/sdk/dist/esm/types.js';

const base = process.env.TAVRIX_HOST_URL.replace(/\/+$/, '');
const secret = fs.readFileSync(process.env.TAVRIX_SECRET_FILE, 'utf8').trim();
let cache = null;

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
  const res = await fetch(`${base}/v1/tool-calls`, {
    method: 'POST', headers: { 'X-Tavrix-Session': secret, 'content-type': 'application/json' }, body,
    signal: AbortSignal.timeout(30000),
  });
  const answer = await res.json();
  return { content: [{ type: 'text', text: JSON.stringify(answer.result) }], isError: answer.is_error };
});
await server.connect(new StdioServerTransport());
