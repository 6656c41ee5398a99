// The peer side of a2a_client_bench.cpp: the @a2a-js/sdk client calling GetTask on our
// service, first one call at a time, then 16 in flight. Reads {"base":url,"id":task,
// "calls":n} on stdin and prints {"sequential":calls/s,"inflight16":calls/s}.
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
const { base, id, calls } = JSON.parse(input);
const client = await new ClientFactory().createFromUrl(base);
const request = () => client.getTask(sdk.GetTaskRequest.fromJSON({ id }));

let start = process.hrtime.bigint();
for (let i = 0; i < calls; i++) await request();
const sequential = calls / (Number(process.hrtime.bigint() - start) / 1e9);

start = process.hrtime.bigint();
let next = 0;
const worker = async () => { while (next++ < calls) await request(); };
await Promise.all(Array.from({ length: 16 }, worker));
const inflight16 = calls / (Number(process.hrtime.bigint() - start) / 1e9);
process.stdout.write(JSON.stringify({ sequential, inflight16 }) + '\n');
