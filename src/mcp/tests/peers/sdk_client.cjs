// Runs every method of the npm MCP SDK's Client against one of our servers and prints what
// each returned (JSON on stdout). Request on stdin:
//   {"stdio": {"command": ..., "args": [...]}}   a child process spoken to over its stdio
//   {"http": {"url": ..., "token": ...}}         streamable HTTP, with an optional bearer token
const path = require('path');
const sdk = path.join(process.env.RUDIVIR_TESTS_DIR, 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'cjs');
const { Client } = require(path.join(sdk, 'client', 'index.js'));

// A failed call is reported by its code and message, so the caller can assert on both.
async function outcome(call) {
  try {
    return { ok: await call() };
  } catch (e) {
    return { error: { code: e.code === undefined ? null : e.code, message: String(e.message) } };
  }
}

async function main() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  const request = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  let transport;
  if (request.stdio) {
    const { StdioClientTransport } = require(path.join(sdk, 'client', 'stdio.js'));
    transport = new StdioClientTransport({ command: request.stdio.command, args: request.stdio.args || [], stderr: 'inherit' });
  } else {
    const { StreamableHTTPClientTransport } = require(path.join(sdk, 'client', 'streamableHttp.js'));
    const headers = request.http.token ? { Authorization: `Bearer ${request.http.token}` } : {};
    transport = new StreamableHTTPClientTransport(new URL(request.http.url), { requestInit: { headers } });
  }
  const client = new Client({ name: 'rudivir-sdk-peer', version: '1.0.0' }, { capabilities: {} });
  const out = {};
  out.connect = await outcome(async () => {
    await client.connect(transport);
    return { server: client.getServerVersion(), capabilities: client.getServerCapabilities() };
  });
  if (out.connect.error) {
    process.stdout.write(JSON.stringify(out));
    return;
  }
  out.ping = await outcome(() => client.ping());
  out.listTools = await outcome(() => client.listTools());
  // Priced, so that a gated server's cost ceiling admits it; the estimate is ignored elsewhere.
  out.callAnswer = await outcome(() => client.callTool({ name: 'answer', arguments: {}, cost_estimate: 1 }));
  out.callUnpriced = await outcome(() => client.callTool({ name: 'answer', arguments: {} }));
  out.callEcho = await outcome(() => client.callTool({ name: 'echo', arguments: { text: 'hi', n: 7 } }));
  out.callFlagged = await outcome(() => client.callTool({ name: 'flagged', arguments: {} }));
  out.callBoom = await outcome(() => client.callTool({ name: 'boom', arguments: {} }));
  out.callCostly = await outcome(() => client.callTool({ name: 'answer', arguments: {}, cost_estimate: 11 }));
  out.listResources = await outcome(() => client.listResources());
  out.readResource = await outcome(() => client.readResource({ uri: 'memo://inbox' }));
  out.subscribe = await outcome(() => client.subscribeResource({ uri: 'memo://inbox' }));
  out.unsubscribe = await outcome(() => client.unsubscribeResource({ uri: 'memo://inbox' }));
  out.listPrompts = await outcome(() => client.listPrompts());
  out.getPrompt = await outcome(() => client.getPrompt({ name: 'greet', arguments: { name: 'Ada' } }));
  out.setLevel = await outcome(() => client.setLoggingLevel('warning'));
  out.complete = await outcome(() =>
    client.complete({ ref: { type: 'ref/prompt', name: 'greet' }, argument: { name: 'name', value: 'A' } }));
  out.listTemplates = await outcome(() => client.listResourceTemplates());
  await client.close();
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
