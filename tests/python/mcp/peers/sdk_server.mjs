// An MCP server built on the npm MCP SDK, the peer of the Python client tests.
//   node sdk_server.mjs stdio                  over its own standard input and output
//   node sdk_server.mjs http json|sse [PORT]   streamable HTTP on 127.0.0.1 (port 0: any),
//                                              printing {"port": P} once it listens
// Tools: "echo" answers its `text`; "add" the sum of `a` and `b`; "fail" throws. One
// resource, memo://greeting. Run with the tests' Web Crypto shim preloaded (node_peers.py).
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

// A stdio child gets only a base environment, so without RUDIVIR_TESTS_DIR the tests folder is
// found from this script's own place (tests/python/mcp/peers).
const tests = process.env.RUDIVIR_TESTS_DIR
  ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const sdk = path.join(tests, 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm');
const load = (rel) => import(pathToFileURL(path.join(sdk, rel)).href);
const { Server } = await load('server/index.js');
const types = await load('types.js');

function makeServer() {
  const server = new Server({ name: 'sdk-peer', version: '1.2.3' }, { capabilities: { tools: {}, resources: {} } });
  server.setRequestHandler(types.ListToolsRequestSchema, async () => ({
    tools: [
      { name: 'echo', description: 'echoes text', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } },
      { name: 'add', inputSchema: { type: 'object', properties: { a: { type: 'number' }, b: { type: 'number' } } } },
      { name: 'fail', inputSchema: { type: 'object' } },
    ],
  }));
  server.setRequestHandler(types.CallToolRequestSchema, async (request) => {
    const args = request.params.arguments || {};
    switch (request.params.name) {
      case 'echo': return { content: [{ type: 'text', text: String(args.text ?? '') }] };
      case 'add': return { content: [{ type: 'text', text: String(args.a + args.b) }] };
      case 'slow':
        await new Promise((r) => setTimeout(r, args.ms || 0));
        return { content: [{ type: 'text', text: 'late' }] };
      case 'fail': throw new Error('the tool broke');
      default: throw new types.McpError(types.ErrorCode.MethodNotFound, `no tool ${request.params.name}`);
    }
  });
  server.setRequestHandler(types.ListResourcesRequestSchema, async () => ({
    resources: [{ uri: 'memo://greeting', name: 'greeting', mimeType: 'text/plain' }],
  }));
  server.setRequestHandler(types.ReadResourceRequestSchema, async (request) => ({
    contents: [{ uri: request.params.uri, mimeType: 'text/plain', text: 'hello' }],
  }));
  return server;
}

const mode = process.argv[2];
if (mode === 'stdio') {
  const { StdioServerTransport } = await load('server/stdio.js');
  await makeServer().connect(new StdioServerTransport());
} else {
  const json = process.argv[3] === 'json';
  const { StreamableHTTPServerTransport } = await load('server/streamableHttp.js');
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
        onsessioninitialized: (sid) => sessions.set(sid, transport),
      });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  });
  const port = Number(process.argv[4] || 0);
  http.listen(port, '127.0.0.1', () => process.stdout.write(JSON.stringify({ port: http.address().port }) + '\n'));
  // A peer left behind by a crashed test goes away by itself.
  setTimeout(() => process.exit(0), 120000).unref();
}
