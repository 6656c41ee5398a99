// The yardstick of the Python governance benchmark's permission-matrix row: casbin listing
// every role against every action (every team lead inherits its department head, each head
// allows its own actions). argv: the policy text and a JSON object {"roles": [...],
// "actions": [...]}. Prints {"per_sec": matrices per second, "allowed": cells allowed}.
'use strict';
const { MODEL, casbin } = require('./zelk_governance_casbin.cjs');

async function main() {
  const [policyText, queryJson] = [process.argv[2], process.argv[3]];
  const e = await casbin.newEnforcer(casbin.newModelFromString(MODEL), new casbin.StringAdapter(policyText));
  const { roles, actions } = JSON.parse(queryJson);
  const matrix = () => {
    const rows = [];
    let allowed = 0;
    for (const role of roles) {
      const row = [];
      for (const act of actions) {
        const ok = e.enforceSync(role, act);
        if (ok) allowed++;
        row.push(ok);
      }
      rows.push(row);
    }
    return allowed;
  };
  const allowed = matrix();  // warm, as the Python side's first export warms its caches
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < 1.0) {
    matrix();
    n++;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  process.stdout.write(JSON.stringify({ per_sec: n / elapsed, allowed }));
}

main().catch((err) => {
  process.stderr.write(`${err.stack || err}\n`);
  process.exit(1);
});
