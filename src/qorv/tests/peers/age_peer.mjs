// Test peer: encrypts or decrypts with the age-encryption package. Reads one JSON
// request on stdin: {"op":"encrypt"|"decrypt","passphrase":..,"data":<base64>,"log_n":N}
// and writes {"data":<base64>} or {"error":<text>}.
import { createRequire } from "node:module";
import path from "node:path";
import { webcrypto } from "node:crypto";

// Node.js 18 has Web Crypto only under node:crypto; the package expects the global.
if (!globalThis.crypto) globalThis.crypto = webcrypto;

const require = createRequire(path.join(process.env.RUDIVIR_TESTS_DIR, "package.json"));
const { Encrypter, Decrypter } = await import(require.resolve("age-encryption"));

let input = "";
for await (const chunk of process.stdin) input += chunk;
const request = JSON.parse(input);
const data = Uint8Array.from(Buffer.from(request.data, "base64"));
try {
  let out;
  if (request.op === "encrypt") {
    const e = new Encrypter();
    if (request.log_n) e.setScryptWorkFactor(request.log_n);
    e.setPassphrase(request.passphrase);
    out = await e.encrypt(data);
  } else {
    const d = new Decrypter();
    d.addPassphrase(request.passphrase);
    out = await d.decrypt(data, "uint8array");
  }
  process.stdout.write(JSON.stringify({ data: Buffer.from(out).toString("base64") }));
} catch (err) {
  process.stdout.write(JSON.stringify({ error: String(err) }));
}
