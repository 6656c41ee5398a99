// The peer of mcp_stdio_bench.cjs: the npm MCP SDK's McpServer on its StdioServerTransport,
// offering the same "echo" tool as our test server (its arguments back as text content).
const path = require('path');
// A stdio child gets only a base environment: without the variable, the tests folder beside bench/.
const tests = process.env.RUDIVIR_TESTS_DIR ?? path.resolve(__dirname, '..', 'tests');
const sdk = path.join(tests, 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'cjs');
const { McpServer } = require(path.join(sdk, 'server', 'mcp.js'));
const { StdioServerTransport } = require(path.join(sdk, 'server', 'stdio.js'));
const { z } = require(path.join(tests, 'node_modules', 'zod'));

const server = new McpServer({ name: 'sdk-bench', version: '1.0.0' });
server.registerTool('echo', { description: 'the echo tool', inputSchema: { text: z.string() } }, async (args) => ({
  content: [{ type: 'text', text: JSON.stringify(args) }],
}));
server.connect(new StdioServerTransport());
