#!/usr/bin/env node
// Compares the character classes of our tokenizer's split regexes with the
// reference library's (npm `tokenizers`), name by name: for every class name
// our tables hold, a file splitting on \p{NAME}+ (the name spelled with
// mixed case and separators) drops exactly the same code points on both
// sides, over every Unicode scalar value; every POSIX bracket ([[:NAME:]])
// likewise; and names the reference refuses are refused by ours too.
//
// Usage: node tokenizer_regex_classes.js TOOL UNICODE_TABLES_INC [ONLY]
//   TOOL: the tarnel_tokenize program; ONLY: a regex of the patterns to run.
// Exit 0 when every class agrees; 1 with the differences otherwise.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Tokenizer } = require('tokenizers');
const { tokenize } = require('./tokenizer_tool');

const [tool, tables, only] = process.argv.slice(2);
const inc = fs.readFileSync(tables, 'utf8');
const section = inc.slice(inc.indexOf('class_names_16[] = {')).split('};')[0];
const names = [...section.matchAll(/\{"([a-z0-9]+)", \d+\}/g)].map((m) => m[1]);
if (names.length < 800) {
  console.error(`${tables}: found ${names.length} class names, expected the regex engine's several hundred`);
  process.exit(1);
}

const fileFor = (pattern) => JSON.stringify({
  version: '1.0', truncation: null, padding: null, added_tokens: [], normalizer: null,
  pre_tokenizer: { type: 'Split', pattern: { Regex: pattern }, behavior: 'Removed', invert: false },
  post_processor: null, decoder: null, model: { type: 'WordLevel', unk_token: '<unk>', vocab: { '<unk>': 0 } },
});
// As a pattern might write it: the engine ignores ASCII case, spaces, '-' and '_'.
const spelled = (name) =>
  [...name].map((c, i) => (i % 2 ? c : c.toUpperCase())).join('').replace(/^(..)(.)/, '$1_$2').replace(/^(.)(.)/, '$1 $2');

// Every scalar value, in texts of consecutive code points.
const chunk = 8192;
const starts = [];
const texts = [];
for (let from = 0; from <= 0x10ffff; from += chunk) {
  const chars = [];
  const at = [];
  for (let c = from; c < from + chunk && c <= 0x10ffff; c++)
    if (c < 0xd800 || c > 0xdfff) { chars.push(String.fromCodePoint(c)); at.push(c); }
  if (chars.length) { texts.push(chars.join('')); starts.push(at); }
}
const input = texts.map((t) => JSON.stringify(t)).join('\n') + '\n';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'regex-classes-'));
let serial = 0;
async function runOurs(pattern) {
  const file = path.join(dir, `${serial++}.json`);
  fs.writeFileSync(file, fileFor(pattern));
  const r = await tokenize(tool, file, input);
  fs.unlinkSync(file);
  return r.status === 0 ? { lines: r.lines } : { refused: r.error };
}

async function runReference(pattern) {
  let t;
  try {
    t = await Tokenizer.fromString(fileFor(pattern));
  } catch (e) {
    return { refused: String(e.message || e) };
  }
  const encodings = await t.encodeBatch(texts, { addSpecialTokens: false });
  return { lines: encodings.map((e) => JSON.stringify({ ids: e.getIds(), offsets: e.getOffsets() })) };
}

// The code points a run kept (not matched by the class), as ranges.
function kept(lines) {
  const ranges = [];
  lines.forEach((line, i) => {
    for (const [a, b] of JSON.parse(line).offsets) {
      for (let k = a; k < b; k++) {
        const c = starts[i][k];
        const last = ranges[ranges.length - 1];
        if (last && last[1] === c - 1) last[1] = c;
        else ranges.push([c, c]);
      }
    }
  });
  return ranges.map(([a, b]) => a.toString(16) + (a === b ? '' : '-' + b.toString(16)));
}

async function compare(pattern, bad) {
  const [ours, reference] = await Promise.all([runOurs(pattern), runReference(pattern)]);
  if (ours.refused || reference.refused) {
    if (!ours.refused || !reference.refused) {
      bad.push(`${pattern}: reference ${reference.refused ? 'refuses' : 'accepts'}, ours ` +
        `${ours.refused ? `refuses (${ours.refused})` : 'accepts'}`);
    }
    return;
  }
  const a = kept(reference.lines);
  const b = kept(ours.lines);
  if (a.join() === b.join()) return;
  const onlyRef = a.filter((r) => !b.includes(r)).slice(0, 6);
  const onlyOurs = b.filter((r) => !a.includes(r)).slice(0, 6);
  bad.push(`${pattern}: not matched by the reference only: ${onlyRef.join(' ')}; by ours only: ${onlyOurs.join(' ')}`);
}

async function main() {
  const bad = [];
  const patterns = names.map((n) => `\\p{${spelled(n)}}+`);
  for (const n of ['alnum', 'alpha', 'ascii', 'blank', 'cntrl', 'digit', 'graph', 'lower', 'print', 'punct', 'space',
    'upper', 'word', 'xdigit'])
    patterns.push(`[[:${n}:]]+`, `[^[:^${n}:]]+`);
  // Names and forms the reference's engine does not know: properties of
  // other files of the character database, values of other properties,
  // Script_Extensions and name=value forms, a name that is no longer a script.
  for (const n of ['Bidi_Mirrored', 'Bidi_M', 'Composition_Exclusion', 'Full_Composition_Exclusion', 'CWKCF',
    'NFKC_Simple_Casefold', 'Expands_On_NFC', 'Indic_Conjunct_Break', 'Katakana_Or_Hiragana', 'Hrkt', 'L&',
    'scx=Han', 'sc=Han', 'Script=Latin', 'General_Category=Lu', 'Age=1.1', 'Arabic_Letter', 'Left_To_Right', 'Foo',
    'Lül', 'In_Unknown_Block'])
    patterns.push(`\\p{${n}}`);
  const chosen = only ? patterns.filter((p) => new RegExp(only).test(p)) : patterns;
  for (const p of chosen) await compare(p, bad);
  fs.rmSync(dir, { recursive: true, force: true });
  for (const line of bad.slice(0, 20)) console.log(line);
  console.log(`${chosen.length - bad.length}/${chosen.length} classes agree`);
  process.exit(bad.length ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
