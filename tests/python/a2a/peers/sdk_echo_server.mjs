// Test peer: the @a2a-js/sdk server (DefaultRequestHandler, InMemoryTaskStore) on
// 127.0.0.1 port 0 with an echo executor: a message whose first text starts with
// "task" opens a completed task holding the text as an artifact, any other is said
// back in a reply message. Prints {"port":n}, then serves until stdin closes.
import path from "node:path";
import { pathToFileURL } from "node:url";
import { createRequire } from "node:module";

const tests = process.env.RUDIVIR_TESTS_DIR;
// The package's ES module entries: its CommonJS ones require an ES-only jose.
const entry = (sub) => pathToFileURL(path.join(tests, "node_modules/@a2a-js/sdk/dist", sub, "index.js")).href;
const sdk = await import(entry(""));
const server = await import(entry("server"));
const express_entry = await import(entry("server/express"));
const express = createRequire(path.join(tests, "package.json"))("express");

const app = express();
const listener = app.listen(0, "127.0.0.1", () => {
  const base = `http://127.0.0.1:${listener.address().port}`;
  const card = sdk.AgentCard.fromJSON({
    name: "sdk-echo",
    description: "the SDK's own server",
    version: "1.0.0",
    supportedInterfaces: [{ url: `${base}/rpc`, protocolBinding: "JSONRPC", protocolVersion: "1.0" }],
    capabilities: { streaming: false, pushNotifications: false },
    defaultInputModes: ["text/plain"],
    defaultOutputModes: ["text/plain"],
    skills: [{ id: "echo", name: "echo", description: "says it back", tags: ["echo"] }],
  });
  const executor = {
    execute: async (ctx, bus) => {
      const m = ctx.userMessage;
      const wire = sdk.Message.toJSON(m);
      const text = (wire.parts && wire.parts[0] && wire.parts[0].text) || "";
      if (text.startsWith("task")) {
        bus.publish(server.AgentEvent.task(sdk.Task.fromJSON({
          id: ctx.taskId, contextId: ctx.contextId, status: { state: "TASK_STATE_COMPLETED" },
          artifacts: [{ artifactId: "echo", parts: [{ text }] }], history: [],
        })));
      } else {
        bus.publish(server.AgentEvent.message(sdk.Message.fromJSON({
          messageId: `r-${m.messageId}`, contextId: ctx.contextId, role: "ROLE_AGENT", parts: [{ text }],
        })));
      }
      bus.finished();
    },
    cancelTask: async (_taskId, bus) => bus.finished(),
  };
  const handler = new server.DefaultRequestHandler(card, new server.InMemoryTaskStore(), executor);
  app.use("/.well-known/agent-card.json", express_entry.agentCardHandler({ agentCardProvider: handler }));
  app.use("/rpc", express_entry.jsonRpcHandler({ requestHandler: handler, userBuilder: express_entry.UserBuilder.noAuthentication }));
  process.stdout.write(JSON.stringify({ port: listener.address().port }) + "\n");
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
