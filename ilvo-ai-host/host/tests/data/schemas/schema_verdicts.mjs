// Compiles each schema with ajv (draft 2020-12, strict mode) and prints, as
// one JSON object, each schema's verdicts on its sample arguments.
//
// usage: node schema_verdicts.mjs <npm dir> <input.json>
// input: {"cases": [{"label", "schema", "samples": [...]}]}
// output: {"LABEL": [true|false, ...]} or {"LABEL": "does not compile: ..."}
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [npmDir, inputPath] = process.argv.slice(2);
const require = createRequire(path.join(npmDir, 'node_modules', 'x.js'));
const Ajv2020 = require('ajv/dist/2020').default;

const out = {};
for (const c of JSON.parse(fs.readFileSync(inputPath, 'utf8')).cases) {
  try {
    const validate = new Ajv2020({ strict: true }).compile(c.schema);
    out[c.label] = c.samples.map((s) => validate(s));
  } catch (e) {
    out[c.label] = `does not compile: ${e.message}`;
  }
}
console.log(JSON.stringify(out));
