// Reads one JSON document {"tools": [...], "resources": [...], "capabilities": [...],
// "servers": [...]} on standard input and checks each entry with the MCP SDK's own
// schemas; prints {"results": {kind: [true|false, ...]}, "sdk": {...}} where "sdk" holds
// records written by the SDK's schemas for the other side to read.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const sdk = path.join(process.env.RUDIVIR_TESTS_DIR, 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm');
const types = await import(pathToFileURL(path.join(sdk, 'types.js')).href);

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const input = JSON.parse(Buffer.concat(chunks).toString('utf8'));
const schemas = {
  tools: types.ToolSchema,
  resources: types.ResourceSchema,
  capabilities: types.ServerCapabilitiesSchema,
  servers: types.ImplementationSchema,
  requests: types.JSONRPCRequestSchema,
  responses: types.JSONRPCResultResponseSchema,
  errors: types.JSONRPCErrorResponseSchema,
};
const results = {};
for (const [kind, items] of Object.entries(input)) {
  results[kind] = items.map((item) => schemas[kind].safeParse(item).success);
}
const sdkRecords = {
  tool: types.ToolSchema.parse({ name: 'search', description: 'finds', inputSchema: { type: 'object', required: ['q'] } }),
  resource: types.ResourceSchema.parse({ uri: 'file:///a.txt', name: 'a', mimeType: 'text/plain' }),
  capabilities: types.ServerCapabilitiesSchema.parse({ tools: { listChanged: true }, logging: {} }),
  request: types.JSONRPCRequestSchema.parse({ jsonrpc: '2.0', id: 9, method: 'tools/list', params: {} }),
  response: types.JSONRPCResultResponseSchema.parse({ jsonrpc: '2.0', id: 'a', result: { tools: [] } }),
};
process.stdout.write(JSON.stringify({ results, sdk: sdkRecords }) + '\n');
