// The official MCP client starts the real tavrix-mcp over stdio and talks to
// it while a small loopback host answers as the desktop program's does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const program = process.env.TAVRIX_MCP_PROGRAM;
const secret = 'ab'.repeat(32);

const tools = [
  { name: 'echo', description: 'Echoes its arguments', input_schema: { type: 'object', properties: { text: { type: 'string' } } } },
  { name: 'busy', description: 'Refused outside a turn', input_schema: { type: 'object' } },
  { name: 'fails', description: 'The application reports an error', input_schema: { type: 'object' } },
];

function startHost() {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      const answer = (status, value) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.headers['x-tavrix-session'] !== secret) return answer(401, { error: { code: 'unauthorized' } });
      if (req.url === '/v1/tools' && req.method === 'GET') return answer(200, tools);
      if (req.url === '/v1/tool-calls' && req.method === 'POST') {
        const call = JSON.parse(body);
        if (call.name === 'busy') return answer(409, { error: { code: 'no_active_turn' } });
        if (call.name === 'fails') return answer(200, { call_id: call.call_id, is_error: true, result: { message: 'x' } });
        if (call.name !== 'echo') return answer(200, { call_id: call.call_id, is_error: true, result: { error: { code: 'not_found' } } });
        return answer(200, { call_id: call.call_id, is_error: false, result: { echo: call.arguments } });
      }
      return answer(404, { error: { code: 'not_found' } });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, port: server.address().port })));
}

async function connect(port) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrix-mcp-sdk-'));
  const secretFile = path.join(dir, 'secret');
  fs.writeFileSync(secretFile, secret);
  // The stdio transport passes only a few variables on, so name ours explicitly.
  const transport = new StdioClientTransport({
    command: program,
    args: [],
    env: { TAVRIX_HOST_URL: `http://127.0.0.1:${port}`, TAVRIX_SECRET_FILE: secretFile },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'tavrix-sdk-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, cleanup: async () => { await client.close(); fs.rmSync(dir, { recursive: true, force: true }); } };
}

test('initialize, list and call tools through the official client', async () => {
  assert.ok(program, 'TAVRIX_MCP_PROGRAM names the program');
  const host = await startHost();
  const { client, cleanup } = await connect(host.port);
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'tavrix', version: '0.1.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    await client.ping();

    const listed = await client.listTools();
    assert.deepEqual(listed.tools.map((t) => t.name), ['echo', 'busy', 'fails']);
    assert.deepEqual(listed.tools[0].inputSchema, tools[0].input_schema);
    assert.equal(listed.tools[0].description, 'Echoes its arguments');
    assert.deepEqual(listed.tools[0]._meta, { 'anthropic/alwaysLoad': true });

    const echoed = await client.callTool({ name: 'echo', arguments: { text: 'héllo', b: [2, 1] } });
    assert.equal(echoed.isError, false);
    assert.deepEqual(echoed.content, [{ type: 'text', text: '{"echo":{"b":[2,1],"text":"héllo"}}' }]);

    const busy = await client.callTool({ name: 'busy', arguments: {} });
    assert.equal(busy.isError, true);
    assert.equal(busy.content[0].text, '{"error":{"code":"no_active_turn"}}');

    const fails = await client.callTool({ name: 'fails' });
    assert.equal(fails.isError, true);
    assert.equal(fails.content[0].text, '{"message":"x"}');

    await assert.rejects(client.callTool({ name: '', arguments: {} }), (e) => e.code === -32602 && /invalid_params/.test(e.message));
    await assert.rejects(client.listResources(), (e) => e.code === -32601);

    const calls = host.seen.filter((r) => r.url === '/v1/tool-calls');
    assert.equal(calls.length, 3);
    for (const c of calls) {
      assert.equal(c.headers['x-tavrix-session'], secret);
      assert.match(JSON.parse(c.body).call_id, /^c-[0-9a-f]{32}$/);
    }
    assert.match(calls[0].body, /^\{"arguments":\{"b":\[2,1\],"text":"héllo"\},"call_id":"c-[0-9a-f]{32}","name":"echo"\}$/);
    assert.equal(host.seen.filter((r) => r.url === '/v1/tools').length, 1);

    // With the host gone the cached list still answers, and calls report the outage as a tool error.
    await new Promise((resolve) => host.server.close(resolve));
    host.server.closeAllConnections?.();
    assert.deepEqual((await client.listTools()).tools.map((t) => t.name), ['echo', 'busy', 'fails']);
    const gone = await client.callTool({ name: 'echo', arguments: {} });
    assert.equal(gone.isError, true);
    assert.equal(gone.content[0].text, '{"error":{"code":"host_unavailable"}}');
  } finally {
    await cleanup();
    host.server.close();
  }
});

test('a host that refuses the list gives the host_unavailable error', async () => {
  const server = http.createServer((req, res) => {
    res.writeHead(401, { 'content-type': 'application/json' });
    res.end('{"error":{"code":"signed_out"}}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { client, cleanup } = await connect(server.address().port);
  try {
    await assert.rejects(client.listTools(), (e) => e.code === -32000 && /host_unavailable/.test(e.message) &&
      JSON.stringify(e.data) === '{"code":"host_unavailable"}');
  } finally {
    await cleanup();
    server.close();
  }
});
