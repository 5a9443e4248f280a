// Writes expected.jsonl: each case of inputs.jsonl parsed by Node's built-in
// URL, with the components the C++ test compares, or "failure": true.
//
//   node kit/tests/data/url/generate.mjs
//
// Run it after changing inputs.jsonl and commit both files; the test itself
// only reads expected.jsonl.
//
// A case of inputs.jsonl may carry "node_differs" (why) and "standard" (the
// URL Standard's answer: {"failure": true} or the components that differ)
// where this version of Node departs from the standard; both are copied
// through, and the test checks those components against "standard".
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const components = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname', 'search', 'hash'];

const out = [];
for (const line of readFileSync(join(here, 'inputs.jsonl'), 'utf8').split('\n')) {
  if (line.trim() === '') continue;
  const c = JSON.parse(line);
  if (c.base !== undefined) new URL(c.base);  // a base that does not parse is a mistake in the table
  const record = { ...c };
  try {
    const url = new URL(c.input, c.base);
    for (const k of components) record[k] = url[k];
  } catch (e) {
    if (e.code !== 'ERR_INVALID_URL') throw e;
    record.failure = true;
  }
  out.push(JSON.stringify(record));
}
writeFileSync(join(here, 'expected.jsonl'), out.join('\n') + '\n');
console.log(`${out.length} cases written (node ${process.version})`);
