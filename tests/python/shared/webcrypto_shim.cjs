// Preloaded (node --require) before every test peer: Node.js 18, which Debian 12 ships, has
// Web Crypto only under node:crypto, while the peer packages expect the global.
globalThis.crypto ??= require("node:crypto").webcrypto;
