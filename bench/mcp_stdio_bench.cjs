// Calls per second of our stdio MCP server against the npm MCP SDK's McpServer on its
// StdioServerTransport, in the same run: one driver starts each server as a child process,
// runs the handshake, then writes 10,000 pipelined `tools/call` lines of the same "echo"
// tool (1 KB of text each) with a ping after every 100, and times until every answer has
// arrived. Prints one JSON object; the target is a ratio of at least 3.
//
//   RUDIVIR_TESTS_DIR=tests node bench/mcp_stdio_bench.cjs build/src/mcp/mcp_stdio_test_server
const { spawn } = require('child_process');
const path = require('path');

const CALLS = 10000;
const PING_EVERY = 100;
const text = 'x'.repeat(1024);

function lines() {
  const out = [];
  let id = 10;
  for (let i = 0; i < CALLS; i++) {
    out.push(JSON.stringify({ jsonrpc: '2.0', id: id++, method: 'tools/call', params: { name: 'echo', arguments: { text } } }));
    if ((i + 1) % PING_EVERY === 0) out.push(JSON.stringify({ jsonrpc: '2.0', id: id++, method: 'ping' }));
  }
  return { text: out.join('\n') + '\n', answers: out.length };
}

// Resolves once `count` replies with an id have arrived; checks none is an error.
function run(command, args, batch) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    let buffered = '';
    let phase = 'handshake';
    let answered = 0;
    let errors = 0;
    let started = 0n;
    child.stdout.setEncoding('utf8');
    // Replies are counted, not parsed, so the driver costs both servers as little as it can.
    child.stdout.on('data', (chunk) => {
      buffered += chunk;
      let from = 0;
      let nl;
      while ((nl = buffered.indexOf('\n', from)) >= 0) {
        const line = buffered.slice(from, nl);
        from = nl + 1;
        if (!line.trim()) continue;
        if (phase === 'handshake') {
          if (JSON.parse(line).id !== 1) continue;
          phase = 'calls';
          child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
          started = process.hrtime.bigint();
          child.stdin.write(batch.text);
          continue;
        }
        if (line.includes('"error":') || line.includes('"isError":true')) errors++;
        if (++answered === batch.answers) {
          const seconds = Number(process.hrtime.bigint() - started) / 1e9;
          child.stdin.end();
          resolve({ seconds, calls_per_second: CALLS / seconds, errors });
        }
      }
      buffered = buffered.slice(from);
    });
    child.on('error', reject);
    child.on('exit', (code) => {
      if (answered < batch.answers) reject(new Error(`${command} exited (${code}) after ${answered} answers`));
    });
    child.stdin.write(JSON.stringify({
      jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
    }) + '\n');
  });
}

async function main() {
  const ours = process.argv[2];
  if (!ours) throw new Error('usage: node mcp_stdio_bench.cjs <path of mcp_stdio_test_server>');
  const batch = lines();
  const peer = await run(process.execPath, [path.join(__dirname, 'mcp_stdio_sdk_server.cjs')], batch);
  const rudivir = await run(ours, [], batch);
  const result = { calls: CALLS, rudivir, sdk: peer, ratio: rudivir.calls_per_second / peer.calls_per_second };
  process.stdout.write(JSON.stringify(result, null, 2) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e.stack || e) + '\n');
  process.exit(1);
});
