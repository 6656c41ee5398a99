// The benchmark peer of a2a_service_bench.cpp: an @a2a-js/sdk server (DefaultRequestHandler,
// InMemoryTaskStore, JSON-RPC and agent-card handlers on express) with the bench's echo
// executor in the SDK's own shapes. Listens on 127.0.0.1 port 0 and prints {"port":n}.
import { createRequire } from 'node:module';

const require = createRequire(process.env.RUDIVIR_TESTS_DIR + '/package.json');
const express = (await import(require.resolve('express'))).default;
const sdk = await import(require.resolve('@a2a-js/sdk'));
const server = await import(require.resolve('@a2a-js/sdk/server'));
const { jsonRpcHandler, agentCardHandler, UserBuilder } = await import(require.resolve('@a2a-js/sdk/server/express'));

const card = sdk.AgentCard.fromJSON({
  name: 'echo', description: 'says it back', version: '0.1.0',
  supportedInterfaces: [{ url: 'http://127.0.0.1/a2a/rpc', protocolBinding: 'JSONRPC', protocolVersion: '1.0' }],
  capabilities: { streaming: false, pushNotifications: false, extendedAgentCard: false },
  defaultInputModes: ['text/plain'], defaultOutputModes: ['text/plain'],
  skills: [{ id: 'echo', name: 'echo', description: 'says it back', tags: ['echo'] }],
});

// The text of the first part decides: "task" opens a completed task with the text as an
// artifact, anything else is answered by a message saying it back.
const executor = {
  async execute(ctx, bus) {
    const message = ctx.userMessage;
    const text = sdk.Message.toJSON(message).parts?.[0]?.text ?? '';
    if (text.startsWith('task')) {
      bus.publish(server.AgentEvent.task(sdk.Task.fromJSON({
        id: ctx.taskId, contextId: ctx.contextId,
        status: { state: 'TASK_STATE_COMPLETED', timestamp: new Date().toISOString() },
        artifacts: [{ artifactId: 'echo', parts: [{ text }] }],
        history: [sdk.Message.toJSON(message)],
      })));
    } else {
      bus.publish(server.AgentEvent.message(sdk.Message.fromJSON({
        messageId: 'r-' + message.messageId, contextId: ctx.contextId, role: 'ROLE_AGENT', parts: [{ text }],
      })));
    }
    bus.finished();
  },
  async cancelTask() {},
};

const handler = new server.DefaultRequestHandler(card, new server.InMemoryTaskStore(), executor);
const app = express();
app.use('/.well-known/agent-card.json', agentCardHandler({ agentCardProvider: handler }));
app.use('/a2a/rpc', express.json({ limit: '1mb' }), jsonRpcHandler({ requestHandler: handler, userBuilder: UserBuilder.noAuthentication }));
const listener = app.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: listener.address().port }) + '\n');
});
