// Test peer: passes records through the @a2a-js/sdk record types. Reads one JSON
// request on stdin, {"items":[{"kind":"Task"|"Message"|"Artifact"|"AgentCard","json":..}]},
// and writes {"items":[<kind>.toJSON(<kind>.fromJSON(json)), ...]} or {"error":<text>}.
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(path.join(process.env.RUDIVIR_TESTS_DIR, "package.json"));
const sdk = await import(require.resolve("@a2a-js/sdk"));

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
