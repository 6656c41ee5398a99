// The yardstick of the Python access benchmark: casbin enforcing the same role model
// (100 roles in three levels, each role inheriting one of the level above, wildcard
// resources on the top level). Prints {"enforce_per_sec": ...}. Finds casbin under
// $RUDIVIR_TESTS_DIR/node_modules.
'use strict';
const path = require('path');
const casbin = require(path.join(process.env.RUDIVIR_TESTS_DIR, 'node_modules', 'casbin'));

const MODEL = `
[request_definition]
r = sub, obj, act
[policy_definition]
p = sub, obj, act
[role_definition]
g = _, _
[policy_effect]
e = some(where (p.eft == allow))
[matchers]
m = g(r.sub, p.sub) && keyMatch(r.obj, p.obj) && (r.act == p.act || p.act == "*")
`;

async function main() {
  const [policyText, requestsJson] = [process.argv[2], process.argv[3]];
  const e = await casbin.newEnforcer(casbin.newModelFromString(MODEL), new casbin.StringAdapter(policyText));
  const requests = JSON.parse(requestsJson);
  let n = 0;
  let allowed = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < 1.0) {
    for (const [sub, obj, act] of requests) {
      if (await e.enforce(sub, obj, act)) allowed++;
      n++;
    }
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  process.stdout.write(JSON.stringify({ enforce_per_sec: n / elapsed, allowed_share: allowed / n }));
}
main();
