#!/usr/bin/env node
// Compares our tokenizer with the reference library (npm `tokenizers`) on a
// corpus: ids and offsets (scalar values) must be equal for every text.
//
// Usage: node tokenizer_reference.js TOOL TOKENIZER_JSON [RANDOM_COUNT] [SEED]
//   TOOL: the tarnel_tokenize program (one JSON string a line in, one
//   encoding a line out).
// Exit 0 when every text agrees; 1 with the first differences otherwise.
'use strict';
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { Tokenizer } = require('tokenizers');

const [tool, file, randomArg, seedArg] = process.argv.slice(2);
const randomCount = Number(randomArg ?? 10000);
let seed = Number(seedArg ?? 12345) >>> 0;

function rand() {
  // xorshift32: the same texts on every run.
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed / 4294967296;
}
const pick = (list) => list[Math.floor(rand() * list.length)];

const pieces = [
  'Hello', 'world', ' ', '  ', '\t', '\n', '\r\n', '\n\n\n', '   \t ', 'The quick brown fox', 'jumps',
  "don't", "I'M", "we'll", "You'Re", "THEY'VE", "it's", "he'd", '12345', '3.14159', '0', '٣٤٥', '２０２４',
  '中文字符', '日本語のテキスト', '한국어', 'مرحبا بالعالم', 'नमस्ते दुनिया', 'สวัสดีครับ', 'Ελληνικά', 'ΟΔΟΣ',
  'İstanbul', 'ıi', 'ß', 'ﬁ', 'é', 'e\u0301', 'a\u0308\u0301', 'Å', 'ǅ', '\u1100\u1161\u11a8',
  '👩‍💻', '👍🏽', '🇫🇷', '👨‍👩‍👧‍👦', '😀', 'Ｆｕｌｌ', '！？', '\u00a0', '\u3000', '\u2028', '\u200b', '\ufeff',
  '<', '>', '|', '<<', '_', '__init__', '#', '##', '@', 'http://example.com/a?b=c', 'foo.bar()', '{"k": [1, 2]}',
  '\u0000', '\u0007', '\u007f', '\ufffd', '▁', 'Ġ', '\u0130', 'Σ', 'ΣΑΣ', 'x\u0345\u0301',
];

function randomText() {
  const n = 1 + Math.floor(rand() * 12);
  let s = '';
  for (let i = 0; i < n; i++) s += pick(pieces);
  return s;
}

async function main() {
  const reference = await Tokenizer.fromFile(file);
  reference.disableTruncation();
  reference.disablePadding();
  const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
  const texts = [''];
  for (const p of pieces) texts.push(p);
  texts.push('a'.repeat(10000));
  texts.push(' '.repeat(300) + 'x' + '\n'.repeat(50));
  const licences = '/usr/share/common-licenses';
  for (const name of fs.readdirSync(licences).sort()) {
    const p = path.join(licences, name);
    if (fs.statSync(p).isFile()) texts.push(fs.readFileSync(p, 'utf8').slice(0, 30000));
  }
  const added = (doc.added_tokens || []).map((t) => t.content);
  // Every added text alone, inside a word and between blanks.
  for (let i = 0; i < added.length; i++) {
    const a = added[i];
    texts.push(a, `word${a}word`, ` ${a} `, `${a}${a}`, `x ${a}y`);
  }
  for (let i = 0; i < randomCount; i++) {
    let t = randomText();
    if (added.length && rand() < 0.3) t = t + pick(added) + randomText();
    texts.push(t);
  }

  const input = texts.map((t) => JSON.stringify(t)).join('\n') + '\n';
  const run = spawnSync(tool, [file], { input, maxBuffer: 1 << 30 });
  if (run.status !== 0) {
    console.error(`${tool} failed (${run.status}): ${run.stderr}`);
    process.exit(1);
  }
  const ours = run.stdout.toString('utf8').trimEnd().split('\n');
  let bad = 0;
  // The texts of special added tokens, which the layouts clean out of caller text.
  const special = JSON.stringify((doc.added_tokens || []).filter((t) => t.special).map((t) => t.content));
  const ourSpecial = spawnSync(tool, [file, '--special']).stdout.toString('utf8').trim();
  const specialAgree = ourSpecial === special;
  if (!specialAgree) console.log(`special texts differ:\n  file: ${special.slice(0, 300)}\n  ours: ${ourSpecial.slice(0, 300)}`);
  for (let i = 0; i < texts.length; i++) {
    const e = await reference.encode(texts[i], null, { addSpecialTokens: false });
    const want = JSON.stringify({ ids: e.getIds(), offsets: e.getOffsets() });
    if (ours[i] !== want) {
      if (++bad <= 5) {
        console.log(`text ${i}: ${JSON.stringify(texts[i]).slice(0, 300)}`);
        console.log(`  reference: ${want.slice(0, 600)}`);
        console.log(`  ours:      ${(ours[i] || '').slice(0, 600)}`);
      }
    }
  }
  console.log(`${file}: ${texts.length - bad}/${texts.length} texts agree`);
  process.exit(bad || !specialAgree ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
