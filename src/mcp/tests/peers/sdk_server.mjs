// An MCP server built on the npm MCP SDK, as a real peer for our client.
//   node sdk_server.mjs stdio                  over its own standard input and output
//   node sdk_server.mjs http json|sse [PORT]   streamable HTTP on 127.0.0.1 (port 0: any),
//                                              printing {"port": P, "pid": N} once it listens
// Tools: "echo" (no description) answers {"content":[{"type":"text","text":<text>}]};
// "slow" answers the same after `ms` milliseconds, so replies can overtake each other.
import { createServer } from 'node:http';
import { randomUUID, webcrypto } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

// Node.js 18 has Web Crypto only under node:crypto; the SDK expects the global.
if (!globalThis.crypto) globalThis.crypto = webcrypto;

// A stdio child gets only a base environment, so without RUDIVIR_TESTS_DIR the tests folder is
// found from this script's own place (src/mcp/tests/peers).
const tests = process.env.RUDIVIR_TESTS_DIR
  ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..', '..', 'tests');
const sdk = path.join(tests, 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm');
const load = (rel) => import(pathToFileURL(path.join(sdk, rel)).href);
const { Server } = await load('server/index.js');
const { ListToolsRequestSchema, CallToolRequestSchema } = await load('types.js');

function makeServer() {
  const server = new Server({ name: 'sdk-peer', version: '9.8.7' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [
      { name: 'echo', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } },
      { name: 'slow', description: 'echo after a delay', inputSchema: { type: 'object' } },
    ],
  }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const args = request.params.arguments || {};
    if (request.params.name === 'slow') await new Promise((r) => setTimeout(r, args.ms || 0));
    if (request.params.name !== 'echo' && request.params.name !== 'slow') {
      return { content: [{ type: 'text', text: `unknown tool ${request.params.name}` }], isError: true };
    }
    return { content: [{ type: 'text', text: String(args.text ?? '') }] };
  });
  return server;
}

const mode = process.argv[2];
if (mode === 'stdio') {
  const { StdioServerTransport } = await load('server/stdio.js');
  await makeServer().connect(new StdioServerTransport());
} else {
  const json = process.argv[3] === 'json';
  const { StreamableHTTPServerTransport } = await load('server/streamableHttp.js');
  const { InMemoryEventStore } = await load('examples/shared/inMemoryEventStore.js');
  const sessions = new Map();
  const http = createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const text = Buffer.concat(chunks).toString('utf8');
    const body = text ? JSON.parse(text) : undefined;
    const id = req.headers['mcp-session-id'];
    let transport = id ? sessions.get(id) : undefined;
    if (id && !transport) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null }));
      return;
    }
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: json,
        eventStore: json ? undefined : new InMemoryEventStore(),
        onsessioninitialized: (sid) => sessions.set(sid, transport),
      });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  });
  const port = Number(process.argv[4] || 0);
  http.listen(port, '127.0.0.1', () => process.stdout.write(JSON.stringify({ port: http.address().port, pid: process.pid }) + '\n'));
}
// A peer left behind by a crashed test goes away by itself.
const leftover = setTimeout(() => process.exit(0), 120000);
if (mode === "stdio") leftover.unref();
