// Validates OpenAPI documents with @seriousme/openapi-schema-validator.
//   node openapi_validate.mjs < documents.json
// Reads a JSON array of document texts and prints one JSON array: for each document
// {"valid": bool, "version": "3.0", "errors": [...]}.
import path from 'node:path';
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const root = path.join(process.env.RUDIVIR_TESTS_DIR, 'node_modules', '@seriousme', 'openapi-schema-validator');
const { Validator } = await import(pathToFileURL(path.join(root, 'index.js')).href);

const texts = JSON.parse(readFileSync(0, 'utf8'));
const results = [];
for (const text of texts) {
  const validator = new Validator();
  // Parsed here so that a document is never taken for a file name.
  const res = await validator.validate(JSON.parse(text));
  results.push({ valid: res.valid, version: validator.version ?? null, errors: res.errors ?? [] });
}
process.stdout.write(JSON.stringify(results) + '\n');
