// Signs the assertion of a SAML response with the npm package xml-crypto (RSA-SHA256,
// exclusive C14N, enveloped), a second signer beside xmlsec1.
// Usage: node xml_crypto_sign.mjs TEMPLATE KEY OUT (RUDIVIR_TEST_PEERS names tests/).
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [template, keyPath, outPath] = process.argv.slice(2);
const { SignedXml } = await import(pathToFileURL(
  path.join(process.env.RUDIVIR_TEST_PEERS, 'node_modules', 'xml-crypto', 'lib', 'index.js')).href);

const sig = new SignedXml({
  privateKey: readFileSync(keyPath),
  canonicalizationAlgorithm: 'http://www.w3.org/2001/10/xml-exc-c14n#',
  signatureAlgorithm: 'http://www.w3.org/2001/04/xmldsig-more#rsa-sha256',
});
sig.addReference({
  xpath: "//*[local-name(.)='Assertion']",
  digestAlgorithm: 'http://www.w3.org/2001/04/xmlenc#sha256',
  transforms: ['http://www.w3.org/2000/09/xmldsig#enveloped-signature', 'http://www.w3.org/2001/10/xml-exc-c14n#'],
});
sig.computeSignature(readFileSync(template, 'utf8'), {
  prefix: 'ds',
  location: { reference: "//*[local-name(.)='Assertion']/*[local-name(.)='Issuer']", action: 'after' },
});
writeFileSync(outPath, sig.getSignedXml());
