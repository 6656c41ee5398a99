// Speaks to the platform's MCP message endpoint with the npm MCP SDK's Client over
// streamable HTTP and prints what each call returned (JSON on stdout). Request on stdin:
//   {"url": ..., "token": ...}
const path = require('path');
const sdk = path.join(process.env.RUDIVIR_TESTS_DIR, 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'cjs');
const { Client } = require(path.join(sdk, 'client', 'index.js'));
const { StreamableHTTPClientTransport } = require(path.join(sdk, 'client', 'streamableHttp.js'));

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
  const headers = request.token ? { Authorization: `Bearer ${request.token}` } : {};
  const transport = new StreamableHTTPClientTransport(new URL(request.url), { requestInit: { headers } });
  const client = new Client({ name: 'rudivir-sdk-peer', version: '1.0.0' }, { capabilities: {} });
  const out = { transportErrors: 0, transportErrorTexts: [] };
  client.onerror = (e) => {
    out.transportErrors += 1;
    out.transportErrorTexts.push(String(e && e.message ? e.message : e).slice(0, 300));
  };
  out.connect = await outcome(async () => {
    await client.connect(transport);
    return { server: client.getServerVersion(), capabilities: client.getServerCapabilities() };
  });
  if (out.connect.error) {
    process.stdout.write(JSON.stringify(out));
    return;
  }
  out.ping = await outcome(() => client.ping());
  const listed = await outcome(() => client.listTools());
  out.listTools = listed.ok ? { names: listed.ok.tools.map((t) => t.name) } : listed;
  out.callEcho = await outcome(() => client.callTool({ name: 'echo', arguments: { text: 'hi' } }));
  out.callUnknown = await outcome(() => client.callTool({ name: 'nope', arguments: {} }));
  out.callDenied = await outcome(() => client.callTool({ name: 'boom', arguments: {} }));
  await client.close();
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
