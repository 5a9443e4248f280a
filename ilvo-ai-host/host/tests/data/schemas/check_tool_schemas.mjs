// Compiles tool parameter schemas with ajv (draft 2020-12, strict mode) and
// checks sample arguments against them.
//
// usage: node check_tool_schemas.mjs <npm dir> <input.json>
// input: {"tools": [{"name", "schema", "accept": [...], "reject": [...]}]};
// prints one problem per line and exits 1 when there are any.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [npmDir, inputPath] = process.argv.slice(2);
const require = createRequire(path.join(npmDir, 'node_modules', 'x.js'));
const Ajv2020 = require('ajv/dist/2020').default;

const problems = [];
const { tools } = JSON.parse(fs.readFileSync(inputPath, 'utf8'));
for (const tool of tools) {
  let validate;
  try {
    validate = new Ajv2020({ strict: true }).compile(tool.schema);
  } catch (e) {
    problems.push(`${tool.name}: does not compile: ${e.message}`);
    continue;
  }
  for (const args of tool.accept)
    if (!validate(args)) problems.push(`${tool.name}: refuses ${JSON.stringify(args)}`);
  for (const args of tool.reject)
    if (validate(args)) problems.push(`${tool.name}: accepts ${JSON.stringify(args)}`);
}
for (const p of problems) console.log(p);
process.exit(problems.length ? 1 : 0);
