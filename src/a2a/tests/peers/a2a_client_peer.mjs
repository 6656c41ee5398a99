// Test peer: the @a2a-js/sdk client against our mount. Reads {"base":url,"get":id,
// "cancel":id} on stdin, reads the card from base, then runs GetTask, CancelTask and
// ListTasks with requests made by the SDK's fromJSON, and writes what it received
// through the SDK's toJSON (and what SendMessage made of our bare answer), or {"error":<text>}.
import path from "node:path";
import { pathToFileURL } from "node:url";

// The package's ES module entries: its CommonJS ones require an ES-only jose, which
// Node.js before 22 cannot load.
const entry = (sub) =>
  pathToFileURL(path.join(process.env.RUDIVIR_TESTS_DIR, "node_modules/@a2a-js/sdk/dist", sub, "index.js")).href;
const sdk = await import(entry(""));
const { ClientFactory } = await import(entry("client"));

let input = "";
for await (const chunk of process.stdin) input += chunk;
try {
  const request = JSON.parse(input);
  const client = await new ClientFactory().createFromUrl(request.base);
  const task = await client.getTask(sdk.GetTaskRequest.fromJSON({ id: request.get, historyLength: 1 }));
  const canceled = await client.cancelTask(sdk.CancelTaskRequest.fromJSON({ id: request.cancel }));
  const listed = await client.listTasks(sdk.ListTasksRequest.fromJSON({ pageSize: 2 }));
  let missing;
  try {
    await client.getTask(sdk.GetTaskRequest.fromJSON({ id: "nope" }));
  } catch (e) {
    missing = String(e.message ?? e);
  }
  // We answer SendMessage with a bare Task or Message; the SDK expects it wrapped.
  let sent;
  try {
    await client.sendMessage(sdk.SendMessageRequest.fromJSON({
      message: { messageId: "sdk-1", role: "ROLE_USER", parts: [{ text: "hi" }] },
    }));
    sent = "accepted";
  } catch (e) {
    sent = String(e.message ?? e);
  }
  process.stdout.write(JSON.stringify({
    sent,
    task: sdk.Task.toJSON(task),
    canceled: sdk.Task.toJSON(canceled),
    listed: sdk.ListTasksResponse.toJSON(listed),
    missing,
  }));
} catch (e) {
  // We answer SendMessage with a bare Task or Message; the SDK expects it wrapped.
  let sent;
  try {
    await client.sendMessage(sdk.SendMessageRequest.fromJSON({
      message: { messageId: "sdk-1", role: "ROLE_USER", parts: [{ text: "hi" }] },
    }));
    sent = "accepted";
  } catch (e) {
    sent = String(e.message ?? e);
  }
  process.stdout.write(JSON.stringify({
    sent, error: String(e && e.stack ? e.stack : e) }));
}
