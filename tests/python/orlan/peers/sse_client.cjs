// Reads one event stream with the eventsource package and prints each event as a JSON line;
// stops at the first error (the server ended the stream) or after argv[3] events.
const EventSource = require("eventsource");

const url = process.argv[2];
const limit = Number(process.argv[3] || "0");
const names = (process.argv[4] || "").split(",").filter(Boolean);
const source = new EventSource(url);
let seen = 0;
function print(type, e) {
  process.stdout.write(JSON.stringify({ type, data: e.data, id: e.lastEventId }) + "\n");
  seen += 1;
  if (limit && seen >= limit) {
    source.close();
    process.exit(0);
  }
}
source.onmessage = (e) => print("message", e);
for (const name of names) source.addEventListener(name, (e) => print(name, e));
source.onerror = () => {
  source.close();
  process.stdout.write(JSON.stringify({ type: "end" }) + "\n");
  process.exit(0);
};
setTimeout(() => process.exit(2), 15000);
