// Reading and writing rates of @a2a-js/sdk over the 10,000 tasks of a2a_records_bench.cpp
// (the same text, built by the same template), and of a card to canonical text plus SHA-256,
// printed as one JSON object of tasks (or cards) per second.
import { createHash } from 'node:crypto';
import { createRequire } from 'node:module';

const require = createRequire(process.env.RUDIVIR_TESTS_DIR + '/package.json');
const sdk = await import(require.resolve('@a2a-js/sdk'));

function historyMessage(i, k) {
  const part = [
    `{"text":"question ${i}-${k}"}`,
    '{"raw":"aGVsbG8gd29ybGQ=","mediaType":"application/octet-stream","filename":"b.bin"}',
    `{"url":"https://files.example/${i}/${k}","mediaType":"text/plain"}`,
    `{"data":{"k":${k},"i":${i},"ok":true}}`,
  ][k % 4];
  return `{"messageId":"h-${i}-${k}","role":"${k % 2 ? 'ROLE_AGENT' : 'ROLE_USER'}","parts":[${part}],"contextId":"ctx-${i % 97}"}`;
}

function task(i) {
  return `{"id":"task-${i}","contextId":"ctx-${i % 97}","kind":"task",` +
    `"status":{"state":"TASK_STATE_COMPLETED","timestamp":"2024-05-01T12:00:00.5+02:00",` +
    `"message":{"messageId":"s-${i}","role":"ROLE_AGENT","parts":[{"text":"done ${i}"}]}},` +
    `"artifacts":[{"artifactId":"a-${i}","name":"result","parts":[{"text":"answer ${i}"},` +
    `{"data":{"score":${i},"labels":["x","y"]},"mediaType":"application/json"}]}],` +
    `"history":[${Array.from({ length: 10 }, (_, k) => historyMessage(i, k)).join(',')}],` +
    `"metadata":{"attempt":1,"tenant":"t-${i % 7}"}}`;
}
const text = '[' + Array.from({ length: 10000 }, (_, i) => task(i)).join(',') + ']';

function rate(fn, per = 10000) {
  let n = 0;
  const start = performance.now();
  while (performance.now() - start < 2000) {
    fn();
    n += per;
  }
  return n / ((performance.now() - start) / 1000);
}
const tasks = JSON.parse(text).map((t) => sdk.Task.fromJSON(t));
const card = sdk.AgentCard.fromJSON({
  name: 'agent', description: 'd', version: '1.2.0',
  supportedInterfaces: [{ url: 'https://h/rpc', protocolBinding: 'JSONRPC', protocolVersion: '1.0' }],
  capabilities: { streaming: true, pushNotifications: false, extendedAgentCard: true },
  defaultInputModes: ['text/plain'], defaultOutputModes: ['text/plain', 'application/json'],
  skills: [{ id: 's', name: 'S', description: 'd', tags: ['t', 'u'], examples: ['e'] },
           { id: 's2', name: 'S2', description: 'd2', tags: ['v'], inputModes: ['text/plain'] }],
  provider: { organization: 'o', url: 'https://o.test' }, documentationUrl: 'https://docs',
  securitySchemes: {
    key: { apiKeySecurityScheme: { location: 'header', name: 'X-Key', description: 'k' } },
    http: { httpAuthSecurityScheme: { scheme: 'bearer', bearerFormat: 'JWT' } },
    oidc: { openIdConnectSecurityScheme: { openIdConnectUrl: 'https://i/.well-known' } },
    mtls: { mtlsSecurityScheme: { description: 'm' } },
    ac: { oauth2SecurityScheme: { flows: { authorizationCode: { authorizationUrl: 'https://a', tokenUrl: 'https://t', pkceRequired: true, scopes: { read: 'r' } } } } },
    cc: { oauth2SecurityScheme: { flows: { clientCredentials: { tokenUrl: 'https://t', scopes: { a: 'b' } } } } },
    dc: { oauth2SecurityScheme: { flows: { deviceCode: { deviceAuthorizationUrl: 'https://d', tokenUrl: 'https://t', scopes: { a: 'b' } } } } },
    im: { oauth2SecurityScheme: { flows: { implicit: { authorizationUrl: 'https://a', scopes: { a: 'b' } } } } },
    pw: { oauth2SecurityScheme: { flows: { password: { tokenUrl: 'https://t', scopes: { a: 'b' } } } } },
  },
});
const out = {
  card: rate(() => createHash('sha256').update(sdk.canonicalizeAgentCard(card)).digest('hex'), 1),
  read: rate(() => JSON.parse(text).map((t) => sdk.Task.fromJSON(t))),
  write: rate(() => JSON.stringify(tasks.map((t) => sdk.Task.toJSON(t)))),
};
process.stdout.write(JSON.stringify(out));
