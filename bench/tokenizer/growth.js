#!/usr/bin/env node
// Our tokenizer against the reference (npm `tokenizers`) in one run, on the
// inputs whose cost grows with the square of the text in the reference: a
// Replace normaliser on every space, and added tokens that strip long runs
// of newlines (right, left). Three sizes each, 4x apart: seconds per encode
// (ours by bench_tokenizer, best of 3; the reference's one encode, as the
// largest take long), equal ids required, and each side's growth from size
// to size.
//
//   NODE_PATH=~/.cache/ilvo-npm/node_modules node bench/tokenizer/growth.js \
//       build/release/bench/tokenizer/bench_tokenizer [SMALLEST]
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Tokenizer } = require('tokenizers');
const { execFileSync } = require('child_process');

const bin = process.argv[2];
const smallest = Number(process.argv[3] || 5000);
const vocab = { '<unk>': 0, a: 1, '\u2581': 2 };
const added = (flags) => ({ id: 3, content: '\n', single_word: false, normalized: false, special: false, ...flags });
const doc = (o) => ({
  version: '1.0', truncation: null, padding: null, added_tokens: [], normalizer: null, pre_tokenizer: null,
  post_processor: null, decoder: null, model: { type: 'WordLevel', unk_token: '<unk>', vocab }, ...o,
});
const cases = [
  ['replace of every space', doc({ normalizer: { type: 'Replace', pattern: { String: ' ' }, content: '\u2581' } }), ' '],
  ['right strip of newlines', doc({ added_tokens: [added({ lstrip: false, rstrip: true })] }), '\n'],
  ['left strip of newlines', doc({ added_tokens: [added({ lstrip: true, rstrip: false })] }), '\n'],
];

const seconds = (since) => Number(process.hrtime.bigint() - since) / 1e9;

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tokenizer-growth-'));
  let failed = false;
  try {
    for (const [name, tokenizer, unit] of cases) {
      const file = path.join(dir, 'tokenizer.json');
      fs.writeFileSync(file, JSON.stringify(tokenizer));
      const reference = await Tokenizer.fromFile(file);
      const rows = [];
      for (let n = smallest; n <= smallest * 16; n *= 4) {
        const text = unit.repeat(n);
        let s = process.hrtime.bigint();
        const e = await reference.encode(text, null, { addSpecialTokens: false });
        const theirs = seconds(s);
        let h = 1469598103934665603n;
        for (const id of e.getIds()) h = ((h ^ BigInt(id)) * 1099511628211n) & 0xffffffffffffffffn;
        const docs = path.join(dir, 'docs.jsonl');
        fs.writeFileSync(docs, JSON.stringify(text) + '\n');
        const r = JSON.parse(execFileSync(bin, [file, docs]).toString());
        const ours = r.encode_s;
        const equal = r.digest === h.toString();
        failed ||= !equal;
        rows.push({ n, ours, theirs, equal });
      }
      console.log(name);
      rows.forEach((r, i) => {
        const grow = (k) => (i ? `x${(r[k] / rows[i - 1][k]).toFixed(1)}` : '');
        console.log(`  ${String(r.n).padStart(8)}  ours ${(r.ours * 1000).toFixed(2)} ms ${grow('ours').padEnd(6)}` +
          `  reference ${(r.theirs * 1000).toFixed(2)} ms ${grow('theirs').padEnd(6)}  ratio ${(r.theirs / r.ours).toFixed(1)}x` +
          `  ${r.equal ? 'equal' : 'DIFFERENT'}`);
      });
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  if (failed) process.exitCode = 1;
}
main().catch((e) => { console.error(e); process.exit(1); });
