// The npm MCP SDK's Client on one workload, for mcp_client_bench: against our stdio MCP
// server (TARGET is the server's path, spawned here) or over streamable HTTP against the
// platform's MCP endpoint (TARGET is an http:// URL). Runs the handshake, then `calls`
// requests with `inflight` of them outstanding at once, and prints
// {"seconds": S, "calls_per_second": R}.
//
//   RUDIVIR_TESTS_DIR=tests node bench/mcp_client_sdk.cjs TARGET ping|call TEXT_BYTES CALLS INFLIGHT
const path = require('path');

const sdk = path.join(process.env.RUDIVIR_TESTS_DIR, 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'cjs');
const { Client } = require(path.join(sdk, 'client', 'index.js'));

function transport(target) {
  if (target.startsWith('http://') || target.startsWith('https://')) {
    const { StreamableHTTPClientTransport } = require(path.join(sdk, 'client', 'streamableHttp.js'));
    return new StreamableHTTPClientTransport(new URL(target));
  }
  const { StdioClientTransport } = require(path.join(sdk, 'client', 'stdio.js'));
  return new StdioClientTransport({ command: target, args: [], stderr: 'inherit' });
}

async function main() {
  const [target, method, textBytes, calls, inflight] = process.argv.slice(2);
  const client = new Client({ name: 'bench', version: '1' }, { capabilities: {} });
  await client.connect(transport(target));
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
