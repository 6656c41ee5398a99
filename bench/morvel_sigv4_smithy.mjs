// Signing rate of @smithy/signature-v4 over 1 KiB and 64 KiB bodies, printed as one JSON
// object of signatures per second.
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

const signer = new SignatureV4({
  credentials: { accessKeyId: 'AKIDEXAMPLE', secretAccessKey: 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY' },
  region: 'us-east-1',
  service: 'bedrock',
  sha256: Sha256,
  uriEscapePath: true,
  applyChecksum: false,
});
const out = {};
for (const [name, size] of [['1KiB', 1024], ['64KiB', 65536]]) {
  const body = 'x'.repeat(size);
  let n = 0;
  const start = performance.now();
  while (performance.now() - start < 1000) {
    await signer.sign({
      method: 'POST',
      protocol: 'https:',
      hostname: 'bedrock-runtime.us-east-1.amazonaws.com',
      path: '/model/anthropic.claude-3-5-sonnet-20240620-v1%3A0/invoke',
      query: {},
      headers: { host: 'bedrock-runtime.us-east-1.amazonaws.com', 'content-type': 'application/json' },
      body,
    });
    n += 1;
  }
  out[name] = n / ((performance.now() - start) / 1000);
}
process.stdout.write(JSON.stringify(out));
