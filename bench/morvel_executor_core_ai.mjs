// The npm `ai` peer of the agent-loop benchmark: generateText's tool loop over the package's
// own test model, scripted as the C++ run is (50 turns that call a no-op tool, then a text
// answer), printing {"loop_iterations": loop iterations per second}.
import { createRequire } from 'node:module';

const require = createRequire(process.env.RUDIVIR_TESTS_DIR + '/package.json');
const { generateText, tool, stepCountIs, jsonSchema } = require('ai');
const { MockLanguageModelV4 } = require('ai/test');

const TURNS = 50;
const usage = {
  inputTokens: { total: 1, noCache: 1, cacheRead: 0, cacheWrite: 0 },
  outputTokens: { total: 1, text: 1, reasoning: 0 },
};
let calls = 0;
const model = new MockLanguageModelV4({
  doGenerate: async () => {
    calls += 1;
    if (calls <= TURNS) {
      return {
        content: [{ type: 'tool-call', toolCallId: 'c', toolName: 'noop', input: '{}' }],
        finishReason: { unified: 'tool-calls', raw: 'tool_calls' },
        usage,
        warnings: [],
      };
    }
    return { content: [{ type: 'text', text: 'done' }], finishReason: { unified: 'stop', raw: 'stop' }, usage, warnings: [] };
  },
});
const tools = {
  noop: tool({ description: 'does nothing', inputSchema: jsonSchema({ type: 'object', properties: {} }), execute: async () => null }),
};

async function run() {
  calls = 0;
  const result = await generateText({ model, prompt: 'goal', tools, stopWhen: stepCountIs(TURNS + 1) });
  if (result.text !== 'done' || result.steps.length !== TURNS + 1) throw new Error('unexpected run');
}

await run();  // warm-up
let runs = 0;
const start = performance.now();
while (performance.now() - start < 2000) {
  await run();
  runs += 1;
}
const secs = (performance.now() - start) / 1000;
console.log(JSON.stringify({ loop_iterations: (runs * (TURNS + 1)) / secs }));
