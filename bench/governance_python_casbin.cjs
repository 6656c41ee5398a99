// The yardstick of the Python governance benchmark's verify_action row: casbin enforcing
// the model of zelk_governance_casbin.cjs over given roles (every team lead inherits its
// department head, each head allows its own actions). argv: the policy text and a JSON list
// of [subject, action] requests. Prints {"per_sec": ..., "allowed_share": ...}.
'use strict';
const { MODEL, casbin } = require('./zelk_governance_casbin.cjs');

async function main() {
  const [policyText, requestsJson] = [process.argv[2], process.argv[3]];
  const e = await casbin.newEnforcer(casbin.newModelFromString(MODEL), new casbin.StringAdapter(policyText));
  const requests = JSON.parse(requestsJson);
  // Warm the matcher before timing, as the Python side's first calls warm its caches.
  for (const [sub, act] of requests) e.enforceSync(sub, act);
  let n = 0;
  let allowed = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < 1.0) {
    for (const [sub, act] of requests) {
      if (e.enforceSync(sub, act)) allowed++;
      n++;
    }
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  process.stdout.write(JSON.stringify({ per_sec: n / elapsed, allowed_share: allowed / n }));
}

main().catch((err) => {
  process.stderr.write(`${err.stack || err}\n`);
  process.exit(1);
});
