// Test peer: passes records through the @a2a-js/sdk record types. Reads one JSON
// request on stdin, {"items":[{"kind":"Task"|"Message"|"Artifact"|"AgentCard","json":..}]},
// and writes {"items":[<kind>.toJSON(<kind>.fromJSON(json)), ...]} or {"error":<text>}.
import path from "node:path";
import { pathToFileURL } from "node:url";

// The package's ES module entry: its CommonJS one requires an ES-only jose, which
// Node.js before 22 cannot load.
const entry = path.join(process.env.RUDIVIR_TESTS_DIR, "node_modules/@a2a-js/sdk/dist/index.js");
const sdk = await import(pathToFileURL(entry).href);

let input = "";
for await (const chunk of process.stdin) input += chunk;
try {
  const request = JSON.parse(input);
  const items = request.items.map(({ kind, json }) => {
    const type = { Task: sdk.Task, Message: sdk.Message, Artifact: sdk.Artifact, AgentCard: sdk.AgentCard }[kind];
    if (!type) throw new Error(`unknown kind ${kind}`);
    return type.toJSON(type.fromJSON(json));
  });
  process.stdout.write(JSON.stringify({ items }));
} catch (e) {
  process.stdout.write(JSON.stringify({ error: String(e) }));
}
