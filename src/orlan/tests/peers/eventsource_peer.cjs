// Browser-style event-stream client for the server tests: opens every stream in the request
// with the npm EventSource, listens for the plain messages and the named events asked for,
// closes each stream once it has `count` events, and prints what arrived (JSON on stdout).
// Request on stdin: {"streams": [{"url": ..., "count": n, "events": ["name", ...]}], "timeout_ms": n}.
const path = require('path');
const EventSource = require(path.join(process.env.RUDIVIR_TESTS_DIR, 'node_modules', 'eventsource'));

function collect(stream, timeoutMs) {
  return new Promise((resolve) => {
    const got = { events: [], errors: 0, opened: false, timed_out: false };
    const source = new EventSource(stream.url);
    const finish = () => {
      clearTimeout(timer);
      source.close();
      resolve(got);
    };
    const timer = setTimeout(() => {
      got.timed_out = true;
      finish();
    }, timeoutMs);
    const record = (e) => {
      got.events.push({ type: e.type, data: e.data, id: e.lastEventId });
      if (got.events.length >= stream.count) finish();
    };
    source.onopen = () => {
      got.opened = true;
    };
    // A stream the server ends makes the client reconnect; count the errors it reports.
    source.onerror = () => {
      got.errors += 1;
    };
    source.onmessage = record;
    for (const name of stream.events || []) source.addEventListener(name, record);
  });
}

async function main() {
  const chunks = [];
  for await (const c of process.stdin) chunks.push(c);
  const request = JSON.parse(Buffer.concat(chunks).toString());
  const results = await Promise.all(request.streams.map((s) => collect(s, request.timeout_ms || 5000)));
  process.stdout.write(JSON.stringify({ streams: results }));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
