// Checks strict tool schemas against their originals with ajv (draft
// 2020-12): each strict schema compiles, every object schema in it allows
// no other properties and requires all of its own, and arguments made to
// fit the strict schema are accepted by the original (strict only narrows).
//
// usage: node check_strict_schemas.mjs <npm dir> <input.json>
// input: {"tools": [{"name", "original", "strict"}]}; prints one problem per
// line and exits 1 when there are any.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [npmDir, inputPath] = process.argv.slice(2);
const require = createRequire(path.join(npmDir, 'node_modules', 'x.js'));
const Ajv2020 = require('ajv/dist/2020').default;
const addFormats = require('ajv-formats').default;

const problems = [];

function objectSchemas(schema, at, out) {
  if (schema === null || typeof schema !== 'object' || Array.isArray(schema)) return out;
  if (schema.type === 'object' || 'properties' in schema) out.push([at, schema]);
  for (const [k, v] of Object.entries(schema.properties ?? {})) objectSchemas(v, `${at}/properties/${k}`, out);
  for (const [k, v] of Object.entries(schema.$defs ?? {})) objectSchemas(v, `${at}/$defs/${k}`, out);
  for (const key of ['anyOf', 'oneOf', 'allOf'])
    (schema[key] ?? []).forEach((v, i) => objectSchemas(v, `${at}/${key}/${i}`, out));
  if (Array.isArray(schema.items)) schema.items.forEach((v, i) => objectSchemas(v, `${at}/items/${i}`, out));
  else if (schema.items) objectSchemas(schema.items, `${at}/items`, out);
  return out;
}

// Argument values that fit a schema, one per alternative where it offers
// several (oneOf / anyOf), so every branch is tried.
function samples(schema) {
  if (schema === null || typeof schema !== 'object') return [null];
  if ('const' in schema) return [schema.const];
  if (schema.enum) return [schema.enum[0]];
  // Alternatives beside a type narrow it; alone they are the choices.
  const alternatives = schema.oneOf ?? schema.anyOf;
  if (alternatives && !schema.type) return alternatives.flatMap(samples);
  switch (schema.type) {
    case 'object': {
      let objects = [{}];
      for (const [k, v] of Object.entries(schema.properties ?? {})) {
        const values = samples(v);
        // Vary one property at a time; the rest take their first sample.
        const next = objects.map((o) => ({ ...o, [k]: values[0] }));
        for (const value of values.slice(1)) next.push({ ...objects[0], [k]: value });
        objects = next;
      }
      return objects;
    }
    case 'array': {
      const items = samples(schema.items ?? {});
      const n = Math.max(schema.minItems ?? 1, 1);
      return items.map((item) => Array.from({ length: n }, () => item));
    }
    case 'string': {
      const plain = 'x'.repeat(Math.max(schema.minLength ?? 1, 1));
      if (!schema.pattern && schema.format !== 'uri') return [plain];
      const fits = (t) => !schema.pattern || new RegExp(schema.pattern, 'u').test(t);
      return [['file:///tmp/out.png', 'e1', plain].find(fits) ?? plain];
    }
    case 'integer':
    case 'number':
      if (schema.minimum !== undefined) return [schema.minimum];
      if (schema.exclusiveMinimum !== undefined) return [schema.exclusiveMinimum + 1];
      return [1];
    case 'boolean':
      return [true];
    default:
      return [null];
  }
}

const { tools } = JSON.parse(fs.readFileSync(inputPath, 'utf8'));
for (const { name, original, strict } of tools) {
  const ajv = new Ajv2020({ allErrors: true });
  addFormats(ajv);
  let strictCheck, originalCheck;
  try {
    strictCheck = ajv.compile(strict);
    originalCheck = ajv.compile(original);
  } catch (e) {
    problems.push(`${name}: does not compile: ${e.message}`);
    continue;
  }
  for (const [at, s] of objectSchemas(strict, '#', [])) {
    if (s.additionalProperties !== false) problems.push(`${name} ${at}: additionalProperties is not false`);
    const names = Object.keys(s.properties ?? {});
    if (JSON.stringify(s.required) !== JSON.stringify(names))
      problems.push(`${name} ${at}: required ${JSON.stringify(s.required)} is not ${JSON.stringify(names)}`);
  }
  let accepted = 0;
  for (const sample of samples(strict)) {
    if (!strictCheck(sample)) continue;
    accepted++;
    if (!originalCheck(sample))
      problems.push(`${name}: the original refuses ${JSON.stringify(sample)}: ${ajv.errorsText(originalCheck.errors)}`);
  }
  if (accepted === 0) {
    const first = samples(strict)[0];
    strictCheck(first);
    problems.push(`${name}: no sample fits the strict schema: ${JSON.stringify(first)}: ${ajv.errorsText(strictCheck.errors)}`);
  }
}
for (const p of problems) console.log(p);
process.exit(problems.length ? 1 : 0);
