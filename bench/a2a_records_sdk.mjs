// Reading and writing rates of @a2a-js/sdk over the 10,000 tasks of a2a_records_bench.cpp
// (the same text, built by the same template), printed as one JSON object of tasks per second.
import { createRequire } from 'node:module';

const require = createRequire(process.env.RUDIVIR_TESTS_DIR + '/package.json');
const sdk = await import(require.resolve('@a2a-js/sdk'));

function task(i) {
  return `{"id":"task-${i}","contextId":"ctx-${i % 97}","kind":"task",` +
    `"status":{"state":"TASK_STATE_COMPLETED","timestamp":"2024-05-01T12:00:00.5+02:00",` +
    `"message":{"messageId":"s-${i}","role":"ROLE_AGENT","parts":[{"text":"done ${i}"}]}},` +
    `"artifacts":[{"artifactId":"a-${i}","name":"result","parts":[{"text":"answer ${i}"},` +
    `{"data":{"score":${i},"labels":["x","y"]},"mediaType":"application/json"}]}],` +
    `"history":[{"messageId":"u-${i}","role":"ROLE_USER","parts":[{"text":"question ${i}"}],"contextId":"ctx-${i % 97}"},` +
    `{"messageId":"s-${i}","role":"ROLE_AGENT","parts":[{"text":"done ${i}"}]}],` +
    `"metadata":{"attempt":1,"tenant":"t-${i % 7}"}}`;
}
const text = '[' + Array.from({ length: 10000 }, (_, i) => task(i)).join(',') + ']';

function rate(fn) {
  let n = 0;
  const start = performance.now();
  while (performance.now() - start < 2000) {
    fn();
    n += 10000;
  }
  return n / ((performance.now() - start) / 1000);
}
const tasks = JSON.parse(text).map((t) => sdk.Task.fromJSON(t));
const out = {
  read: rate(() => JSON.parse(text).map((t) => sdk.Task.fromJSON(t))),
  write: rate(() => JSON.stringify(tasks.map((t) => sdk.Task.toJSON(t)))),
};
process.stdout.write(JSON.stringify(out));
