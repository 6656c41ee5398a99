// The npm MCP SDK's Client against our stdio MCP server (or, given a URL, the platform's
// MCP endpoint over streamable HTTP), for mcp_python_client_bench.py:
// `calls` sequential `tools/call` of "echo" (1 KB of text), then `calls` more in batches of
// 100 awaited with Promise.all. Prints {"sequential": {...}, "batched": {...}}, each with
// calls_per_second and p99_ms (per call when sequential, per batch when batched).
//
//   RUDIVIR_TESTS_DIR=tests node bench/mcp_python_client_sdk.cjs SERVER|URL CALLS
const path = require('path');

const sdk = path.join(process.env.RUDIVIR_TESTS_DIR, 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'cjs');
const { Client } = require(path.join(sdk, 'client', 'index.js'));
const { StdioClientTransport } = require(path.join(sdk, 'client', 'stdio.js'));
const { StreamableHTTPClientTransport } = require(path.join(sdk, 'client', 'streamableHttp.js'));

function p99(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.99))];
}

async function main() {
  const [server, calls] = process.argv.slice(2);
  const n = Number(calls);
  const client = new Client({ name: 'bench', version: '1' }, { capabilities: {} });
  await client.connect(server.startsWith('http://')
    ? new StreamableHTTPClientTransport(new URL(server))
    : new StdioClientTransport({ command: server, args: [], stderr: 'inherit' }));
  const text = 'x'.repeat(1024);
  const one = () => client.callTool({ name: 'echo', arguments: { text } });
  for (let i = 0; i < 50; i++) await one();  // warm-up

  const sequential = [];
  let started = process.hrtime.bigint();
  for (let i = 0; i < n; i++) {
    const t = process.hrtime.bigint();
    await one();
    sequential.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  const seqSeconds = Number(process.hrtime.bigint() - started) / 1e9;

  const batches = [];
  started = process.hrtime.bigint();
  for (let done = 0; done < n; done += 100) {
    const t = process.hrtime.bigint();
    await Promise.all(Array.from({ length: 100 }, one));
    batches.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  const batchSeconds = Number(process.hrtime.bigint() - started) / 1e9;
  await client.close();
  process.stdout.write(JSON.stringify({
    sequential: { calls_per_second: n / seqSeconds, p99_ms: p99(sequential) },
    batched: { calls_per_second: n / batchSeconds, p99_ms: p99(batches) },
  }) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
