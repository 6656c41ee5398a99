// Signs one request with @smithy/signature-v4 at a given time and prints the headers it
// added. Input (stdin, JSON): method, hostname, path, query (object), headers (object),
// body, region, service, access_key, secret_key, session_token (or null), time_ms.
import { createHash, createHmac } from 'node:crypto';
import { createRequire } from 'node:module';

const require = createRequire(process.env.RUDIVIR_TESTS_DIR + '/package.json');
const { SignatureV4 } = require('@smithy/signature-v4');

class Sha256 {
  constructor(secret) {
    this.hash = secret === undefined ? createHash('sha256') : createHmac('sha256', Buffer.from(secret));
  }
  update(data) {
    this.hash.update(typeof data === 'string' ? Buffer.from(data, 'utf8') : Buffer.from(data));
  }
  async digest() {
    return new Uint8Array(this.hash.digest());
  }
}

let input = '';
for await (const chunk of process.stdin) input += chunk;
const spec = JSON.parse(input);
const signer = new SignatureV4({
  credentials: {
    accessKeyId: spec.access_key,
    secretAccessKey: spec.secret_key,
    ...(spec.session_token ? { sessionToken: spec.session_token } : {}),
  },
  region: spec.region,
  service: spec.service,
  sha256: Sha256,
  uriEscapePath: true,
  applyChecksum: false,
});
const signed = await signer.sign(
  {
    method: spec.method,
    protocol: 'https:',
    hostname: spec.hostname,
    path: spec.path,
    query: spec.query,
    headers: spec.headers,
    body: spec.body,
  },
  { signingDate: new Date(spec.time_ms) },
);
process.stdout.write(JSON.stringify({
  'x-amz-date': signed.headers['x-amz-date'],
  authorization: signed.headers['authorization'],
  'x-amz-security-token': signed.headers['x-amz-security-token'] ?? null,
}));
