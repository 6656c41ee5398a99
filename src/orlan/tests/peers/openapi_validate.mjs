// Reads an OpenAPI document on standard input and prints {"valid": bool, "errors": [...]}
// as the npm schema validator judges it. The package is found under RUDIVIR_TESTS_DIR.
import path from "node:path";
import { pathToFileURL } from "node:url";

const entry = path.join(process.env.RUDIVIR_TESTS_DIR, "node_modules", "@seriousme", "openapi-schema-validator", "index.js");
const { Validator } = await import(pathToFileURL(entry).href);

let text = "";
process.stdin.setEncoding("utf8");
for await (const chunk of process.stdin) text += chunk;
const validator = new Validator();
const result = await validator.validate(JSON.parse(text));
process.stdout.write(JSON.stringify({ valid: result.valid, errors: result.errors ?? [] }));
