// Test peer: an @a2a-js/sdk server on 127.0.0.1 (port 0) for our client. Its
// executor answers a message whose id starts with "direct" with a message, any
// other with a working task. Prints {"port":n} and serves until GET /quit, or 120 s.
import path from "node:path";
import { pathToFileURL } from "node:url";
import { webcrypto } from "node:crypto";

// Node.js 18 has Web Crypto only under node:crypto; the SDK expects the global.
if (!globalThis.crypto) globalThis.crypto = webcrypto;

const tests = process.env.RUDIVIR_TESTS_DIR;
const entry = (sub) => pathToFileURL(path.join(tests, "node_modules/@a2a-js/sdk/dist", sub, "index.js")).href;
const sdk = await import(entry(""));
const server = await import(entry("server"));
const express_entry = await import(entry("server/express"));
const { createRequire } = await import("node:module");
const require = createRequire(path.join(tests, "package.json"));
const express = require("express");

const app = express();
const listener = app.listen(0, "127.0.0.1", () => {
  const port = listener.address().port;
  const base = `http://127.0.0.1:${port}`;
  const card = sdk.AgentCard.fromJSON({
    name: "sdk-peer",
    description: "the SDK's own server",
    version: "1.0.0",
    supportedInterfaces: [{ url: `${base}/rpc`, protocolBinding: "JSONRPC", protocolVersion: "1.0" }],
    capabilities: { streaming: false, pushNotifications: false },
    defaultInputModes: ["text/plain"],
    defaultOutputModes: ["text/plain"],
    skills: [{ id: "echo", name: "echo", description: "echo", tags: ["echo"] }],
  });
  const executor = {
    execute: async (ctx, bus) => {
      const m = ctx.userMessage;
      if (m.messageId.startsWith("direct")) {
        bus.publish(server.AgentEvent.message(sdk.Message.fromJSON({
          messageId: `reply-${m.messageId}`, contextId: ctx.contextId, role: "ROLE_AGENT", parts: [{ text: "hi" }],
        })));
      } else {
        bus.publish(server.AgentEvent.task(sdk.Task.fromJSON({
          id: ctx.taskId, contextId: ctx.contextId, status: { state: "TASK_STATE_WORKING" }, history: [],
        })));
      }
      bus.finished();
    },
    cancelTask: async (taskId, bus) => {
      bus.publish(server.AgentEvent.statusUpdate(sdk.TaskStatusUpdateEvent.fromJSON({
        taskId, contextId: "", status: { state: "TASK_STATE_CANCELED" },
      })));
      bus.finished();
    },
  };
  const handler = new server.DefaultRequestHandler(card, new server.InMemoryTaskStore(), executor);
  app.use("/.well-known/agent-card.json", express_entry.agentCardHandler({ agentCardProvider: handler }));
  app.use("/rpc", express_entry.jsonRpcHandler({ requestHandler: handler, userBuilder: express_entry.UserBuilder.noAuthentication }));
  process.stdout.write(JSON.stringify({ port }) + "\n");
});
app.get("/quit", (_req, res) => { res.end("bye"); setTimeout(() => process.exit(0), 10); });
setTimeout(() => process.exit(0), 120000).unref();
