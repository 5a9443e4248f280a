#!/usr/bin/env node
// Compares our tokenizer with the reference library (npm `tokenizers`) on a
// corpus: ids and offsets (scalar values) must be equal for every text. The
// corpus: hand-picked pieces, every added token in context, seeded random
// texts of those pieces, seeded random texts that mix scripts, emoji
// sequences, combining marks, controls and long blank runs, and (with
// --every-code-point) every Unicode scalar value as a text of its own, and
// between blanks and between letters batched into a few thousand texts.
//
// Usage: node tokenizer_reference.js TOOL TOKENIZER_JSON [RANDOM_COUNT] [SEED] [--every-code-point]
//   TOOL: the tarnel_tokenize program (one JSON string a line in, one
//   encoding a line out).
// Exit 0 when every text agrees; 1 with the first differences otherwise.
'use strict';
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { Tokenizer } = require('tokenizers');
const { tokenize } = require('./tokenizer_tool');

const args = process.argv.slice(2).filter((a) => a !== '--every-code-point');
const everyCodePoint = args.length !== process.argv.length - 2;
const [tool, file, randomArg, seedArg] = args;
const randomCount = Number(randomArg ?? 10000);
let seed = Number(seedArg ?? 12345) >>> 0;

// Our tokenizer on a batch of texts, one encoding line each, run while the
// reference encodes the same batch.
async function runOurs(texts) {
  const r = await tokenize(tool, file, texts.map((t) => JSON.stringify(t)).join('\n') + '\n');
  if (r.status !== 0) {
    console.error(`${tool} failed (${r.status}): ${r.error}`);
    process.exit(1);
  }
  return r.lines;
}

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

// Code point ranges to draw letters, digits and marks from.
const scripts = [
  [0x41, 0x5a], [0x61, 0x7a], [0xc0, 0x24f], [0x370, 0x3ff], [0x400, 0x4ff], [0x531, 0x587], [0x5d0, 0x5ea],
  [0x620, 0x64a], [0x660, 0x669], [0x6f0, 0x6f9], [0x904, 0x939], [0x966, 0x96f], [0x985, 0x9b9], [0xb85, 0xbb9],
  [0xe01, 0xe30], [0xe50, 0xe59], [0x10a0, 0x10ff], [0x1200, 0x1248], [0x1780, 0x17b3], [0x1820, 0x1877],
  [0x1000, 0x102a], [0x3041, 0x3096], [0x30a1, 0x30fa], [0x4e00, 0x9fff], [0xac00, 0xd7a3], [0x1100, 0x11ff],
  [0xff10, 0xff5a], [0x1d400, 0x1d7ff], [0x20000, 0x2a6df], [0x2460, 0x24ff], [0xb2, 0xbe], [0x2070, 0x209c],
  [0x10900, 0x1091b], [0x11930, 0x1194f], [0x1e900, 0x1e943], [0x16d40, 0x16d79],
];
const marks = [
  [0x300, 0x36f], [0x483, 0x489], [0x591, 0x5bd], [0x64b, 0x65f], [0x93c, 0x94d], [0xe31, 0xe3a],
  [0x1ab0, 0x1ace], [0x1dc0, 0x1dff], [0x20d0, 0x20f0], [0xfe20, 0xfe2f], [0x3099, 0x309a], [0x1e4ec, 0x1e4ef],
];
const controls = [
  [0x0, 0x1f], [0x7f, 0x9f], [0xad, 0xad], [0x600, 0x605], [0x61c, 0x61c], [0x180e, 0x180e], [0x200b, 0x200f],
  [0x2028, 0x202e], [0x2060, 0x206f], [0xfeff, 0xfeff], [0xfff9, 0xfffb], [0xe0001, 0xe007f], [0xe000, 0xe00f],
  [0x13430, 0x1343f], [0x1bca0, 0x1bca3], [0x1d173, 0x1d17a],
];
const blanks = [' ', ' ', ' ', '\t', '\n', '\r', '\u000b', '\u000c', '\u0085', '\u00a0', '\u1680', '\u2000', '\u2007',
  '\u200a', '\u202f', '\u205f', '\u3000', '\u2028', '\u2029'];
const emoji = ['👩‍💻', '👍🏽', '🇫🇷', '🇯🇵', '👨‍👩‍👧‍👦', '😀', '❤️', '#️⃣', '1️⃣', '🏳️‍🌈', '🏴󠁧󠁢󠁳󠁣󠁴󠁿', '🧑🏿‍🦰', '☝🏻', '👁️‍🗨️',
  '🫠', '🪿', '\u{1f9d1}\u{200d}\u{1f91d}\u{200d}\u{1f9d1}', '©️', '\u2764\ufe0e'];
const inRanges = (ranges) => {
  const [a, b] = pick(ranges);
  return String.fromCodePoint(a + Math.floor(rand() * (b - a + 1)));
};
function anyCodePoint() {
  let c = Math.floor(rand() * 0x110000);
  if (c >= 0xd800 && c <= 0xdfff) c -= 0x800;
  return String.fromCodePoint(c);
}

function mixedText() {
  const n = 1 + Math.floor(rand() * 16);
  let s = '';
  for (let i = 0; i < n; i++) {
    const r = rand();
    if (r < 0.35) {
      const len = 1 + Math.floor(rand() * 8);
      for (let k = 0; k < len; k++) s += inRanges(scripts) + (rand() < 0.2 ? inRanges(marks) : '');
    } else if (r < 0.45) {
      const len = 1 + Math.floor(rand() * 4);
      for (let k = 0; k < len; k++) s += inRanges(marks);
    } else if (r < 0.55) {
      s += pick(emoji);
    } else if (r < 0.65) {
      s += inRanges(controls);
    } else if (r < 0.75) {
      const len = rand() < 0.2 ? 50 + Math.floor(rand() * 250) : 1 + Math.floor(rand() * 6);
      for (let k = 0; k < len; k++) s += pick(blanks);
    } else if (r < 0.85) {
      s += anyCodePoint();
    } else {
      s += pick(pieces);
    }
  }
  return s;
}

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
    texts.push(mixedText());
  }
  if (everyCodePoint) {
    // Every scalar value as a text of its own (what starts a text: prepended
    // word marks, stripping, a prefix space), and in runs of consecutive
    // code points so that a few thousand texts hold them all: between spaces
    // and between letters (inside a word).
    const run = 128;
    for (let from = 0; from <= 0x10ffff; from += run) {
      const chars = [];
      for (let c = from; c < from + run && c <= 0x10ffff; c++)
        if (c < 0xd800 || c > 0xdfff) chars.push(String.fromCodePoint(c));
      if (!chars.length) continue;
      texts.push(...chars, chars.join(' '), chars.map((x) => `a${x}b`).join(' '));
    }
  }

  let bad = 0;
  // The texts of special added tokens, which the layouts clean out of caller text.
  const special = JSON.stringify([...new Set((doc.added_tokens || []).filter((t) => t.special && t.content)
    .map((t) => t.content))]);
  const ourSpecial = spawnSync(tool, [file, '--special']).stdout.toString('utf8').trim();
  const specialAgree = ourSpecial === special;
  if (!specialAgree) console.log(`special texts differ:\n  file: ${special.slice(0, 300)}\n  ours: ${ourSpecial.slice(0, 300)}`);
  // Both sides in large batches (one reference call and one run of ours per
  // batch), so only one batch's encodings are ever held at once: the
  // sweeps of several files run side by side in the test suite.
  const batch = 65536;
  for (let from = 0; from < texts.length; from += batch) {
    const slice = texts.slice(from, from + batch);
    const [ours, encodings] = await Promise.all([
      runOurs(slice), reference.encodeBatch(slice, { addSpecialTokens: false })]);
    for (let k = 0; k < encodings.length; k++) {
      const i = from + k;
      const e = encodings[k];
      const want = `{"ids":[${e.getIds().join(',')}],"offsets":[${e.getOffsets().map(([a, b]) => `[${a},${b}]`).join(',')}]}`;
      if (ours[k] === want) continue;
      if (++bad <= 5) {
        const cps = [...texts[i]].slice(0, 8).map((x) => 'U+' + x.codePointAt(0).toString(16).toUpperCase()).join(' ');
        console.log(`text ${i}: ${JSON.stringify(texts[i]).slice(0, 300)} (${cps})`);
        console.log(`  reference: ${want.slice(0, 600)}`);
        console.log(`  ours:      ${(ours[k] || '').slice(0, 600)}`);
      }
    }
  }
  console.log(`${file}: ${texts.length - bad}/${texts.length} texts agree`);
  process.exit(bad || !specialAgree ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
