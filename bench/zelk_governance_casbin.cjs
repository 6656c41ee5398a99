// The loose yardstick of the governance benchmark: casbin enforcing an RBAC model
// of the same roles and actions (every role inherits its department head's
// permissions; heads may read, write and send, never delete). Prints one JSON
// object of rates. Finds casbin under $RUDIVIR_TESTS_DIR/node_modules.
'use strict';
const path = require('path');
const casbin = require(path.join(process.env.RUDIVIR_TESTS_DIR, 'node_modules', 'casbin'));

const MODEL = `
[request_definition]
r = sub, act
[policy_definition]
p = sub, act
[role_definition]
g = _, _
[policy_effect]
e = some(where (p.eft == allow))
[matchers]
m = g(r.sub, p.sub) && r.act == p.act
`;
const ACTIONS = ['delete', 'read', 'send', 'write'];

// The ids the C++ benchmark's organisation gives: departments of one head, then
// teams of a lead and `members` members, numbered in creation order.
function policy(departments, teams, members) {
  const lines = [];
  const roles = [];
  let n = 0;
  for (let d = 0; d < departments; ++d) {
    const head = `r${n++}`;
    roles.push(head);
    for (const act of ['read', 'write', 'send']) lines.push(`p, ${head}, ${act}`);
    for (let t = 0; t < teams; ++t) {
      for (let m = 0; m <= members; ++m) {
        const role = `r${n++}`;
        roles.push(role);
        lines.push(`g, ${role}, ${head}`);
      }
    }
  }
  return { text: lines.join('\n'), roles };
}

async function enforcer(text) {
  return casbin.newEnforcer(casbin.newModelFromString(MODEL), new casbin.StringAdapter(text));
}

// Calls `step` until `seconds` have passed; returns units per second.
function rate(seconds, units, step) {
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < seconds) {
    step();
    n += units;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  return n / elapsed;
}

async function main() {
  const thousand = policy(10, 9, 10);  // 10 * (1 + 9 * 11) = 1,000 roles
  const e = await enforcer(thousand.text);
  // Role r238 is a member of a team in the third department, as the C++ side asks about.
  if (!e.enforceSync('r238', 'read') || e.enforceSync('r238', 'delete')) throw new Error('model decides wrongly');
  const decisions = rate(1.5, 1, () => e.enforceSync('r238', 'read'));
  const cells = rate(1.5, thousand.roles.length * ACTIONS.length, () => {
    const rows = [];
    for (const role of thousand.roles) rows.push(ACTIONS.map((act) => e.enforceSync(role, act)));
    return rows;
  });

  const big = policy(200, 499, 0);  // 200 * 500 = 100,000 roles
  let loaded = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < 2 || loaded === 0) {
    await enforcer(big.text);
    loaded += big.roles.length;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  process.stdout.write(
    JSON.stringify({ decisions_per_s: decisions, cells_per_s: cells, roles_per_s: loaded / elapsed }) + '\n');
}

module.exports = { MODEL, casbin };

if (require.main === module) {
  main().catch((err) => {
    process.stderr.write(`${err.stack || err}\n`);
    process.exit(1);
  });
}
