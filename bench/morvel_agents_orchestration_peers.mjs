// The limited shape under p-limit: 1,000 trivial async functions, at most 10 at a time.
// Prints the runs per second as one JSON number. The package is found under
// $RUDIVIR_TESTS_DIR/node_modules.
import path from "node:path";
import { pathToFileURL } from "node:url";

const { default: pLimit } = await import(
  pathToFileURL(path.join(process.env.RUDIVIR_TESTS_DIR, "node_modules/p-limit/index.js")).href);

const N = 1000;
const LIMIT = 10;

async function once() {
  const limit = pLimit(LIMIT);
  const tasks = [];
  for (let i = 0; i < N; i++) tasks.push(limit(async () => `agent${i}`));
  await Promise.all(tasks);
}

let number = 1;
let elapsed = 0;
while (elapsed < 0.2) {
  number *= 2;
  const start = performance.now();
  for (let i = 0; i < number; i++) await once();
  elapsed = (performance.now() - start) / 1000;
}
let best = Infinity;
for (let r = 0; r < 3; r++) {
  const start = performance.now();
  for (let i = 0; i < number; i++) await once();
  best = Math.min(best, (performance.now() - start) / 1000);
}
console.log(JSON.stringify(number / best));
