#!/usr/bin/env node
// Seeded random tokenizer documents against the reference library (npm
// `tokenizers`): ids and offsets must be equal for every text. Two kinds:
// added tokens (nested, overlapping, sharing starts and ends, repeated;
// raw and normalised, under no normaliser, Lowercase or a Replace that
// changes lengths; special, single-word, stripping) over a WordLevel
// model, and Unigram vocabularies (random pieces over a few letters, tied
// and random scores, a missing letter, byte fallback). The texts are random
// strings of the same letters with the tokens' texts (and their upper-case
// forms) put in.
//
// Usage: node tokenizer_random_documents.js TOOL [DOCUMENTS] [SEED]
//   TOOL: the tarnel_tokenize program.
// Exit 0 when every text agrees; 1 with the first differences otherwise.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Tokenizer } = require('tokenizers');
const { tokenize } = require('./tokenizer_tool');

const [tool, countArg, seedArg] = process.argv.slice(2);
const count = Number(countArg ?? 300);
let seed = Number(seedArg ?? 4242) >>> 0;

function rand() {
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed / 4294967296;
}
const below = (n) => Math.floor(rand() * n);
const pick = (list) => list[below(list.length)];
const word = (letters, min, max) => {
  let s = '';
  for (let n = min + below(max - min + 1); n > 0; n--) s += pick(letters);
  return s;
};

const letters = ['a', 'b', 'c', ' ', 'A', 'É', 'ß', 'İ', '\n'];
const doc = (o) => ({
  version: '1.0', truncation: null, padding: null, added_tokens: [], normalizer: null, pre_tokenizer: null,
  post_processor: null, decoder: null, ...o,
});

function addedDocument() {
  const contents = [];
  for (let n = 1 + below(12); n > 0; n--) {
    const r = rand();
    if (contents.length && r < 0.25) contents.push(pick(contents) + word(letters, 1, 3));  // a longer one
    else if (contents.length && r < 0.4) contents.push(word(letters, 1, 3) + pick(contents));  // ends alike
    else if (contents.length && r < 0.45) contents.push(pick(contents));  // listed again
    else if (r < 0.55) contents.push('a'.repeat(1 + below(40)) + pick(['', 'b']));  // runs
    else contents.push(word(letters, 1, 6));
  }
  // A token of blanks alone can lie wholly inside the blanks another one
  // strips, which aborts the reference: no stripping then.
  const strips = !contents.some((c) => c.trim() === '');
  const added_tokens = contents.map((content, i) => ({
    id: 100 + i, content, single_word: rand() < 0.15, lstrip: strips && rand() < 0.15,
    rstrip: strips && rand() < 0.15, normalized: rand() < 0.5, special: rand() < 0.3,
  }));
  const vocab = { '<unk>': 0 };
  for (const l of ['a', 'b', 'c', 'é', 'ß', 'i']) vocab[l] = Object.keys(vocab).length;
  const normalizer = pick([null, { type: 'Lowercase' },
    { type: 'Replace', pattern: { String: 'c' }, content: 'aa' }]);
  const pre_tokenizer = pick([null, null, { type: 'WhitespaceSplit' }]);
  const texts = [''];
  for (let n = 0; n < 30; n++) {
    let t = '';
    for (let k = below(6); k >= 0; k--) {
      const r = rand();
      if (r < 0.4) t += word(letters, 0, 4);
      else if (r < 0.8) t += pick(contents);
      else t += pick(contents).toUpperCase();
    }
    texts.push(t);
  }
  texts.push('a'.repeat(300), contents.join(''), contents.join(' '));
  return [doc({ added_tokens, normalizer, pre_tokenizer,
    model: { type: 'WordLevel', unk_token: '<unk>', vocab } }), texts];
}

function unigramDocument() {
  const chars = ['a', 'b', 'c', 'd', 'é'];
  const scores = [-1, -2, -2.5, -3.25];
  const vocab = [['<unk>', 0]];
  const seen = new Set(['<unk>']);
  const put = (p, s) => { if (!seen.has(p)) { seen.add(p); vocab.push([p, s]); } };
  const missing = rand() < 0.3 ? pick(chars) : null;
  for (const c of chars) if (c !== missing) put(c, rand() < 0.5 ? pick(scores) : -5 * rand());
  for (let n = 3 + below(40); n > 0; n--) {
    const p = rand() < 0.1 ? 'a'.repeat(2 + below(30)) : word(chars, 2, 6);
    put(p, rand() < 0.5 ? pick(scores) : -8 * rand());
  }
  const fallback = rand() < 0.3;
  if (fallback) for (const b of [0x61, 0x62, 0x63, 0x64, 0xc3, 0xa9]) put(`<0x${b.toString(16).toUpperCase()}>`, -9);
  const texts = [''];
  for (let n = 0; n < 30; n++) texts.push(word(chars, 0, 30));
  texts.push('a'.repeat(200), word(chars, 300, 300));
  return [doc({ model: { type: 'Unigram', unk_id: 0, byte_fallback: fallback, vocab } }), texts];
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tokenizer-random-'));
  let bad = 0, texts = 0, documents = 0;
  try {
    for (let i = 0; i < count; i++) {
      for (const make of [addedDocument, unigramDocument]) {
        const [document, batch] = make();
        const file = path.join(dir, `${i}.json`);
        fs.writeFileSync(file, JSON.stringify(document));
        let reference;
        try {
          reference = await Tokenizer.fromFile(file);
        } catch (e) {
          // Refused there: refused here too.
          const r = await tokenize(tool, file, '');
          ++documents;
          if (r.status !== 2) {
            console.log(`document ${i} (${make.name}): the reference refuses it (${e.message}), ours loads it`);
            ++bad;
          }
          continue;
        }
        const [ours, encodings] = await Promise.all([
          tokenize(tool, file, batch.map((t) => JSON.stringify(t)).join('\n') + '\n'),
          reference.encodeBatch(batch, { addSpecialTokens: false })]);
        ++documents;
        if (ours.status !== 0) {
          console.log(`document ${i} (${make.name}): ${tool} failed (${ours.status}): ${ours.error}`);
          console.log(`  ${JSON.stringify(document).slice(0, 600)}`);
          ++bad;
          continue;
        }
        for (let k = 0; k < batch.length; k++) {
          ++texts;
          const e = encodings[k];
          const want = `{"ids":[${e.getIds().join(',')}],"offsets":[${e.getOffsets().map(([a, b]) => `[${a},${b}]`).join(',')}]}`;
          if (ours.lines[k] === want) continue;
          if (++bad <= 5) {
            console.log(`document ${i} (${make.name}), text ${JSON.stringify(batch[k]).slice(0, 200)}`);
            console.log(`  document:  ${JSON.stringify(document).slice(0, 800)}`);
            console.log(`  reference: ${want.slice(0, 400)}`);
            console.log(`  ours:      ${(ours.lines[k] || '').slice(0, 400)}`);
          }
        }
        fs.unlinkSync(file);
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log(`${documents} documents, ${texts} texts: ${bad} differences`);
  process.exit(bad ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
