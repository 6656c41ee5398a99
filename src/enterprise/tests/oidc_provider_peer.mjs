// An OpenID Connect provider for the SSO tests, on 127.0.0.1 with an OS-chosen port.
// Interactions complete at once for one fixed account (login and consent), so a test
// drives the real authorization-code flow with nothing but redirects and cookies.
// Prints {"port": P, "pid": N} and serves until killed (or two minutes pass).
import { generateKeyPairSync } from 'node:crypto';
import { createServer } from 'node:http';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const peers = process.env.RUDIVIR_TEST_PEERS;
const { default: Provider } = await import(
  pathToFileURL(path.join(peers, 'node_modules', 'oidc-provider', 'lib', 'index.js')).href);

const server = createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const port = server.address().port;

const jwk = (type, options) => ({ ...generateKeyPairSync(type, options).privateKey.export({ format: 'jwk' }) });
const rsa = { ...jwk('rsa', { modulusLength: 2048 }), kid: 'rsa-1', use: 'sig', alg: 'RS256' };
const ec = { ...jwk('ec', { namedCurve: 'P-256' }), kid: 'ec-1', use: 'sig', alg: 'ES256' };

let tokenRequests = 0;
const provider = new Provider(`http://127.0.0.1:${port}`, {
  clients: [{
    client_id: 'rp-client',
    client_secret: 'a-client-secret-of-thirty-two-bytes!',
    application_type: 'native',
    redirect_uris: [`http://localhost:${port}/cb`],
    post_logout_redirect_uris: [`http://localhost:${port}/cb`],
    token_endpoint_auth_method: 'client_secret_post',
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    id_token_signed_response_alg: process.env.ID_TOKEN_ALG || 'RS256',
  }],
  jwks: { keys: [rsa, ec] },
  claims: { email: ['email'], profile: ['name'] },
  features: { devInteractions: { enabled: false }, rpInitiatedLogout: { enabled: true } },
  issueRefreshToken: async () => true,
  // Scope claims in the ID token itself, as the relying party maps them from there.
  conformIdTokenClaims: false,
  findAccount: async (_ctx, sub) => ({
    accountId: sub,
    claims: async () => ({ sub, email: 'alice@example.com', name: 'Alice' }),
  }),
});

provider.use(async (ctx, next) => {
  if (ctx.path === '/token-requests') {
    ctx.body = { count: tokenRequests };
    return;
  }
  if (ctx.path === '/token' && ctx.method === 'POST') tokenRequests += 1;
  if (ctx.path.startsWith('/interaction/')) {
    const details = await provider.interactionDetails(ctx.req, ctx.res);
    const accountId = 'user-42';
    const grant = new provider.Grant({ accountId, clientId: details.params.client_id });
    grant.addOIDCScope(details.params.scope);
    const grantId = await grant.save();
    ctx.respond = false;
    await provider.interactionFinished(ctx.req, ctx.res, { login: { accountId }, consent: { grantId } },
                                       { mergeWithLastSubmission: false });
    return;
  }
  await next();
});

server.on('request', provider.callback());
process.stdout.write(JSON.stringify({ port, pid: process.pid }) + '\n');
setTimeout(() => process.exit(0), 120000);
