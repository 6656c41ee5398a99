// The npm MCP SDK's Client over streamable HTTP on one workload against the platform's
// MCP endpoint, for mcp_client_bench: runs the handshake, then `calls` requests with
// `inflight` of them outstanding at once, and prints {"seconds": S, "calls_per_second": R}.
//
//   RUDIVIR_TESTS_DIR=tests node bench/mcp_client_http_sdk.cjs URL ping|call TEXT_BYTES CALLS INFLIGHT
const path = require('path');

const sdk = path.join(process.env.RUDIVIR_TESTS_DIR, 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'cjs');
const { Client } = require(path.join(sdk, 'client', 'index.js'));
const { StreamableHTTPClientTransport } = require(path.join(sdk, 'client', 'streamableHttp.js'));

async function main() {
  const [url, method, textBytes, calls, inflight] = process.argv.slice(2);
  const client = new Client({ name: 'bench', version: '1' }, { capabilities: {} });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  const text = 'x'.repeat(Number(textBytes));
  const one = method === 'ping' ? () => client.ping() : () => client.callTool({ name: 'echo', arguments: { text } });
  let left = Number(calls);
  const started = process.hrtime.bigint();
  async function lane() {
    while (left > 0) {
      left--;
      await one();
    }
  }
  await Promise.all(Array.from({ length: Number(inflight) }, lane));
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  await client.close();
  process.stdout.write(JSON.stringify({ seconds, calls_per_second: Number(calls) / seconds }) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
