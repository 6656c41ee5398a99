// The peer side of a2a_python_bench.py: the @a2a-js/sdk JSON-RPC client calling one
// method, first one call at a time, then 16 in flight. Reads {"base":url,"method":
// "SendMessage"|"GetTask","id":task,"calls":n} on stdin and prints
// {"sequential":calls/s,"inflight16":calls/s}.
import { createRequire } from 'node:module';

const require = createRequire(process.env.RUDIVIR_TESTS_DIR + '/package.json');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const entry = (sub) =>
  pathToFileURL(path.join(process.env.RUDIVIR_TESTS_DIR, 'node_modules/@a2a-js/sdk/dist', sub, 'index.js')).href;
const sdk = await import(entry(''));
const { ClientFactory } = await import(entry('client'));

let input = '';
for await (const chunk of process.stdin) input += chunk;
const { base, method, id, calls } = JSON.parse(input);
// The SDK server's card names a fixed URL without its port: the endpoint is set here.
const card = await (await fetch(`${base}/.well-known/agent-card.json`)).json();
for (const i of card.supportedInterfaces) i.url = `${base}/a2a/rpc`;
const client = await new ClientFactory().createFromAgentCard(sdk.AgentCard.fromJSON(card));
let n = 0;
const request = method === 'GetTask'
  ? () => client.getTask(sdk.GetTaskRequest.fromJSON({ id }))
  : () => client.sendMessage(sdk.SendMessageRequest.fromJSON({
    message: { messageId: `sdk-${n++}`, role: 'ROLE_USER', parts: [{ text: 'hello' }] },
  }));
for (let i = 0; i < 50; i++) await request();

let start = process.hrtime.bigint();
for (let i = 0; i < calls; i++) await request();
const sequential = calls / (Number(process.hrtime.bigint() - start) / 1e9);

start = process.hrtime.bigint();
let next = 0;
const worker = async () => { while (next++ < calls) await request(); };
await Promise.all(Array.from({ length: 16 }, worker));
const inflight16 = calls / (Number(process.hrtime.bigint() - start) / 1e9);
process.stdout.write(JSON.stringify({ sequential, inflight16 }) + '\n');
