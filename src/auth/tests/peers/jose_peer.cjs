// Second JOSE implementation for the key-set tests: makes an ES256 key pair, publishes
// its JWK set with a kid, signs a token, and verifies tokens against a JWK set it is given.
// Request on stdin, answer on stdout (JSON).
const path = require('path');
const jose = require(path.join(process.env.RUDIVIR_TESTS_DIR, 'node_modules', 'jose'));

async function main() {
  const chunks = [];
  for await (const c of process.stdin) chunks.push(c);
  const request = JSON.parse(Buffer.concat(chunks).toString());
  if (request.mode === 'sign') {
    const { publicKey, privateKey } = await jose.generateKeyPair('ES256');
    const jwk = await jose.exportJWK(publicKey);
    jwk.kid = 'node-key';
    jwk.use = 'sig';
    const now = Math.floor(Date.now() / 1000);
    const token = await new jose.SignJWT({ sub: 'bob', role: 'reader' })
      .setProtectedHeader({ alg: 'ES256', kid: 'node-key' })
      .setIssuedAt(now)
      .setExpirationTime(now + 600)
      .sign(privateKey);
    process.stdout.write(JSON.stringify({ jwks: { keys: [jwk] }, token }));
    return;
  }
  const set = jose.createLocalJWKSet(request.jwks);
  try {
    const { payload, protectedHeader } = await jose.jwtVerify(request.token, set, { algorithms: ['ES256'] });
    process.stdout.write(JSON.stringify({ ok: true, payload, header: protectedHeader }));
  } catch (e) {
    process.stdout.write(JSON.stringify({ ok: false, error: e.code || String(e) }));
  }
}
main();
