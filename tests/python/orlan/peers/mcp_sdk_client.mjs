// The npm MCP SDK's client, talking to a Python McpServer over standard input and output.
//   node mcp_sdk_client.mjs SERVER_SCRIPT
// Spawns /usr/bin/python3 SERVER_SCRIPT, lists and calls, and prints one JSON line with what
// it saw.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const sdk = path.join(process.env.RUDIVIR_TESTS_DIR, 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm');
const load = (rel) => import(pathToFileURL(path.join(sdk, rel)).href);
const { Client } = await load('client/index.js');
const { StdioClientTransport } = await load('client/stdio.js');

const transport = new StdioClientTransport({
  command: '/usr/bin/python3',
  args: [process.argv[2]],
  env: { ...process.env },
  stderr: 'inherit',
});
const client = new Client({ name: 'sdk-client', version: '1.0.0' });
await client.connect(transport);
const out = {};
out.server = client.getServerVersion();
out.tools = (await client.listTools()).tools.map((t) => t.name);
out.add = await client.callTool({ name: 'add', arguments: { a: 2, b: 40 } });
out.clearance = await client.callTool({ name: 'clearance', arguments: {} });
out.failing = await client.callTool({ name: 'fail', arguments: {} }).catch((e) => ({ thrown: String(e.message) }));
out.resources = (await client.listResources()).resources.map((r) => r.uri);
out.clock = await client.readResource({ uri: 'memo://clock' });
out.prompts = (await client.listPrompts()).prompts.map((p) => ({ name: p.name, arguments: p.arguments }));
out.greet = await client.getPrompt({ name: 'greet', arguments: { who: 'Ada' } });
await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
