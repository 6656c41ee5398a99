// An OAuth 2.1 authorization server (the npm package oidc-provider) on 127.0.0.1 with an
// OS-chosen port, one public client that must use PKCE ("mcp-public", redirect
// http://localhost:P/cb, refresh tokens on), access tokens that live 30 seconds, and the
// revocation and introspection endpoints ("introspector" / "introspector-secret" may
// introspect). Interactions complete at once for one fixed account, so a test drives the
// code flow with redirects and cookies alone.
// Prints {"port": P, "pid": N} and serves until killed (or two minutes pass).
import { createServer } from 'node:http';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const { default: Provider } = await import(
  pathToFileURL(path.join(process.env.RUDIVIR_TESTS_DIR, 'node_modules', 'oidc-provider', 'lib', 'index.js')).href);

const server = createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const port = server.address().port;

const provider = new Provider(`http://127.0.0.1:${port}`, {
  ttl: { AccessToken: 30 },
  features: { devInteractions: { enabled: false }, revocation: { enabled: true }, introspection: { enabled: true } },
  clients: [{
    client_id: 'introspector',
    client_secret: 'introspector-secret',
    redirect_uris: [],
    response_types: [],
    grant_types: [],
    token_endpoint_auth_method: 'client_secret_post',
  }, {
    client_id: 'mcp-public',
    application_type: 'native',
    redirect_uris: [`http://localhost:${port}/cb`],
    token_endpoint_auth_method: 'none',
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
  }],
  issueRefreshToken: async () => true,
  findAccount: async (_ctx, sub) => ({ accountId: sub, claims: async () => ({ sub }) }),
});

provider.use(async (ctx, next) => {
  if (ctx.path.startsWith('/interaction/')) {
    const details = await provider.interactionDetails(ctx.req, ctx.res);
    const accountId = 'user-7';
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
