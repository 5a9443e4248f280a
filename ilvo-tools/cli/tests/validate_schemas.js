// Checks the published tool schemas with an independent validator: every
// inputSchema and outputSchema must be valid JSON Schema draft 2020-12 (the
// meta-schema check, then compilation in ajv's default strict mode, where an
// unknown keyword or format fails), and each sample's arguments are judged
// against its tool's input schema.
//
//   node validate_schemas.js NPM_DIR INPUT OUTPUT
//   INPUT:  {"tools":[tool definitions], "samples":[{"tool":name,"arguments":value}]}
//   OUTPUT: {"problems":[text], "accepted":[one boolean per sample]}
'use strict';

const fs = require('fs');
const path = require('path');

const [npmDir, inputPath, outputPath] = process.argv.slice(2);
if (!npmDir || !inputPath || !outputPath) {
  console.error('usage: node validate_schemas.js NPM_DIR INPUT OUTPUT');
  process.exit(2);
}
const modules = path.join(npmDir, 'node_modules');
const Ajv2020 = require(path.join(modules, 'ajv/dist/2020')).default;
const formats = require(path.join(modules, 'ajv-formats'));

const problems = [];
const ajv = new Ajv2020({
  allErrors: true,
  // Strict-mode findings that ajv only logs count as problems too.
  logger: {
    log() {},
    warn: (...args) => problems.push('ajv warning: ' + args.join(' ')),
    error: (...args) => problems.push('ajv error: ' + args.join(' ')),
  },
});
(formats.default || formats)(ajv);

const input = JSON.parse(fs.readFileSync(inputPath, 'utf8'));
const validators = new Map();
for (const tool of input.tools) {
  for (const key of ['inputSchema', 'outputSchema']) {
    const schema = tool[key];
    if (!ajv.validateSchema(schema)) {
      problems.push(`${tool.name} ${key}: ${ajv.errorsText(ajv.errors)}`);
      continue;
    }
    try {
      const validate = ajv.compile(schema);
      if (key === 'inputSchema') validators.set(tool.name, validate);
    } catch (e) {
      problems.push(`${tool.name} ${key}: ${e.message}`);
    }
  }
}

const accepted = input.samples.map((sample) => {
  const validate = validators.get(sample.tool);
  if (!validate) {
    problems.push(`no input schema for ${sample.tool}`);
    return false;
  }
  return validate(sample.arguments) === true;
});

fs.writeFileSync(outputPath, JSON.stringify({ problems, accepted }));
