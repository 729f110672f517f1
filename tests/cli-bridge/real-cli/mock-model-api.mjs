// A loopback stand-in for the two model APIs the real CLIs call: Anthropic's
// Messages API (Claude Code, through ANTHROPIC_BASE_URL) and OpenAI's
// Responses API (Codex, through a model provider's base_url). It listens on
// 127.0.0.1, prints its port on standard output, appends every request to
// the log file named by its first argument, and ends when its input ends.
//
// The script of each reply: a request that carries a tool's result gets a
// final text; a request whose last user text asks for the search tool gets
// a call of the offered tool whose name ends in "search"; one whose last
// user text says "wait forever" gets the start of a stream that never goes
// on (until the client goes away); any other gets a plain text.

import fs from 'node:fs';
import http from 'node:http';

const log = process.argv[2];
export const kPlainText = 'Hello from the mock model.';
export const kFinalText = 'All done: the tool answered.';

function record(req, body) {
  if (log) fs.appendFileSync(log, JSON.stringify({ method: req.method, url: req.url, body }) + '\n');
}

function sse(res, events) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  for (const [name, data] of events) res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
  res.end();
}

function json(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

const asksForTool = (text) => /use the search tool/i.test(text);
const waitsForever = (text) => /wait forever/i.test(text);

function stall(res, name, data) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
}
const searchTool = (names) => names.find((n) => /search$/.test(n));

// --- Anthropic Messages
function textOf(content) {
  if (typeof content === 'string') return content;
  return (content || []).filter((b) => b.type === 'text').map((b) => b.text).join('\n');
}

function anthropicReply(body) {
  const messages = body.messages || [];
  // Only the newest message counts: earlier turns are history. Claude Code
  // may put a new prompt into the same user message as the last tool result.
  const newest = messages[messages.length - 1];
  const blocks = !newest ? [] : Array.isArray(newest.content) ? newest.content : [{ type: 'text', text: String(newest.content) }];
  const text = textOf(blocks);
  const hasResult = blocks.some((b) => b.type === 'tool_result');
  const tool = searchTool((body.tools || []).map((t) => t.name));
  if (waitsForever(text)) return { stall: true };
  if (hasResult) return { text: kFinalText };
  if (tool && asksForTool(text)) return { tool, input: { query: 'hello' } };
  return { text: kPlainText };
}

function anthropic(res, body) {
  const reply = anthropicReply(body);
  const model = body.model || 'claude-mock';
  const usage = { input_tokens: 12, output_tokens: 7, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
  if (reply.stall) {
    return stall(res, 'message_start', { type: 'message_start', message: {
      id: 'msg_mock', type: 'message', role: 'assistant', model, content: [], stop_reason: null,
      stop_sequence: null, usage } });
  }
  const block = reply.tool
    ? { type: 'tool_use', id: 'toolu_mock_1', name: reply.tool, input: reply.input }
    : { type: 'text', text: reply.text };
  const stop = reply.tool ? 'tool_use' : 'end_turn';
  if (!body.stream) {
    return json(res, 200, {
      id: 'msg_mock', type: 'message', role: 'assistant', model, content: [block],
      stop_reason: stop, stop_sequence: null, usage,
    });
  }
  const start = reply.tool ? { ...block, input: {} } : { type: 'text', text: '' };
  const delta = reply.tool
    ? { type: 'input_json_delta', partial_json: JSON.stringify(reply.input) }
    : { type: 'text_delta', text: reply.text };
  sse(res, [
    ['message_start', { type: 'message_start', message: {
      id: 'msg_mock', type: 'message', role: 'assistant', model, content: [], stop_reason: null,
      stop_sequence: null, usage: { ...usage, output_tokens: 1 } } }],
    ['content_block_start', { type: 'content_block_start', index: 0, content_block: start }],
    ['content_block_delta', { type: 'content_block_delta', index: 0, delta }],
    ['content_block_stop', { type: 'content_block_stop', index: 0 }],
    ['message_delta', { type: 'message_delta', delta: { stop_reason: stop, stop_sequence: null },
      usage: { output_tokens: 7 } }],
    ['message_stop', { type: 'message_stop' }],
  ]);
}

// --- OpenAI Responses
function responsesReply(body) {
  const input = Array.isArray(body.input) ? body.input : [];
  // Only a result after the newest user message counts: earlier turns' are history.
  let lastUser = -1;
  input.forEach((i, n) => {
    if (i.type === 'message' && i.role === 'user') lastUser = n;
  });
  const hasResult = input.slice(lastUser + 1).some((i) => i.type === 'function_call_output');
  const userTexts = input
    .filter((i) => i.type === 'message' && i.role === 'user')
    .map((i) => (Array.isArray(i.content) ? i.content.map((c) => c.text || '').join('\n') : String(i.content)));
  // Codex groups an MCP server's tools in a namespace ("mcp__<server>"); a
  // call of one names both.
  const tools = (body.tools || []).flatMap((t) =>
    t.type === 'namespace' ? (t.tools || []).map((n) => ({ ...n, namespace: t.name })) : [t]);
  const tool = tools.find((t) => /search$/.test(t.name || ''));
  const last = userTexts[userTexts.length - 1] || '';
  if (waitsForever(last)) return { stall: true };
  if (!hasResult && tool && asksForTool(last)) {
    return { tool: tool.name, namespace: tool.namespace, args: { query: 'hello' } };
  }
  return { text: hasResult ? kFinalText : kPlainText };
}

function responses(res, body) {
  const reply = responsesReply(body);
  if (reply.stall) {
    return stall(res, 'response.created', { type: 'response.created',
      response: { id: 'resp_mock', object: 'response', status: 'in_progress', output: [] } });
  }
  const item = reply.tool
    ? { type: 'function_call', id: 'fc_mock_1', call_id: 'call_mock_1', name: reply.tool,
        ...(reply.namespace ? { namespace: reply.namespace } : {}), arguments: JSON.stringify(reply.args) }
    : { type: 'message', id: 'msg_mock_1', role: 'assistant',
        content: [{ type: 'output_text', text: reply.text, annotations: [] }] };
  const usage = { input_tokens: 11, input_tokens_details: { cached_tokens: 0 }, output_tokens: 7,
    output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 18 };
  const response = { id: 'resp_mock', object: 'response', status: 'in_progress', output: [] };
  sse(res, [
    ['response.created', { type: 'response.created', response }],
    ['response.output_item.added', { type: 'response.output_item.added', output_index: 0, item }],
    ['response.output_item.done', { type: 'response.output_item.done', output_index: 0, item }],
    ['response.completed', { type: 'response.completed',
      response: { ...response, status: 'completed', output: [item], usage } }],
  ]);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const raw = Buffer.concat(chunks).toString('utf8');
    let body = {};
    try {
      body = raw ? JSON.parse(raw) : {};
    } catch {
      body = { unreadable: raw };
    }
    record(req, body);
    const path = req.url.split('?')[0];
    if (req.method === 'POST' && path === '/v1/messages') return anthropic(res, body);
    if (req.method === 'POST' && path === '/v1/messages/count_tokens') return json(res, 200, { input_tokens: 12 });
    if (req.method === 'POST' && path === '/v1/responses') return responses(res, body);
    if (req.method === 'GET' && path === '/v1/models') return json(res, 200, { object: 'list', data: [] });
    return json(res, 404, { error: { type: 'not_found', message: `no mock for ${req.method} ${path}` } });
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
