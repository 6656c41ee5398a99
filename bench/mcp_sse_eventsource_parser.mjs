// npm eventsource-parser on an event-stream file fed in chunks of one size, for
// mcp_client_bench. Prints {"events": N, "seconds": S, "mb_per_second": R} of the fastest pass.
//
//   RUDIVIR_TESTS_DIR=tests node bench/mcp_sse_eventsource_parser.mjs FILE CHUNK_BYTES LIMIT_BYTES [PASSES]
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const { createParser } = await import(pathToFileURL(
  path.join(process.env.RUDIVIR_TESTS_DIR, 'node_modules', 'eventsource-parser', 'dist', 'index.js')).href);

const [file, chunkText, limitText, passesText] = process.argv.slice(2);
const bytes = readFileSync(file).subarray(0, Number(limitText));
const chunk = Number(chunkText);
// Decoding is part of the work: the parser takes text, a transport receives bytes. The
// stream is parsed `passes` times (a fresh parser each), and the fastest pass counts, as
// on our side: a machine shared with other work slows single passes by chance.
const passes = Number(passesText || 1);
let best = Infinity;
let events = 0;
for (let pass = 0; pass < passes; pass++) {
  const decoder = new TextDecoder();
  let seen = 0;
  const parser = createParser({ onEvent: () => { seen++; } });
  const started = process.hrtime.bigint();
  for (let at = 0; at < bytes.length; at += chunk) {
    parser.feed(decoder.decode(bytes.subarray(at, at + chunk), { stream: true }));
  }
  parser.feed(decoder.decode());
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  best = Math.min(best, seconds);
  events = seen;
}
process.stdout.write(JSON.stringify({ events, seconds: best, mb_per_second: bytes.length / 1e6 / best }) + '\n');
