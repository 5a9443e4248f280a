#!/usr/bin/env node
// Writes the small hand-made tokenizer files of this folder and, from the
// reference library (npm `tokenizers`), the expected ids and offsets of a
// few texts per file (expectations.json). Rerun after changing a file:
//   NODE_PATH=~/.cache/ilvo-npm/node_modules node make.js
'use strict';
const fs = require('fs');
const path = require('path');
const { Tokenizer } = require('tokenizers');

const here = __dirname;
const letters = 'abcdefghijklmnopqrstuvwxyz'.split('');

function charVocab(extra) {
  const v = { '<unk>': 0 };
  for (const t of [...letters, ...extra]) if (!(t in v)) v[t] = Object.keys(v).length;
  return v;
}
const added = (id, content, flags = {}) => ({
  id, content, single_word: false, lstrip: false, rstrip: false, normalized: false, special: false, ...flags,
});

const files = {
  // BPE with a subword prefix and a word suffix, unknowns fused, a split
  // that keeps whitespace with the next word, Lowercase then NFKC.
  bpe_affixes: () => {
    const vocab = charVocab([]);
    for (const l of letters) { vocab['##' + l] = Object.keys(vocab).length; vocab[l + '</w>'] = Object.keys(vocab).length; vocab['##' + l + '</w>'] = Object.keys(vocab).length; }
    for (const t of ['th', '##e</w>', 'the</w>', '##is</w>', '##i', 'in', '##g</w>', '##ng</w>', 'ing</w>']) vocab[t] = Object.keys(vocab).length;
    return {
      version: '1.0', truncation: { max_length: 3, strategy: 'LongestFirst', stride: 0, direction: 'Right' },
      padding: { strategy: { Fixed: 16 }, direction: 'Right', pad_to_multiple_of: null, pad_id: 0, pad_type_id: 0, pad_token: '<unk>' },
      added_tokens: [added(1000, '<sep>', { special: true })],
      normalizer: { type: 'Sequence', normalizers: [{ type: 'Lowercase' }, { type: 'NFKC' }] },
      pre_tokenizer: { type: 'WhitespaceSplit' },
      post_processor: null, decoder: null,
      model: { type: 'BPE', dropout: null, unk_token: '<unk>', continuing_subword_prefix: '##', end_of_word_suffix: '</w>', fuse_unk: true, byte_fallback: false, ignore_merges: false, vocab,
        merges: [['t', '##h'], ['th', '##e</w>'], ['##i', '##s</w>'], ['i', '##n'], ['##n', '##g</w>'], ['in', '##g</w>']] },
    };
  },
  // ignore_merges, byte-level with a prefix space, the regex and offset trimming.
  bpe_bytelevel: () => {
    const vocab = {};
    const bytes = [];
    for (let b = 33; b <= 126; b++) bytes.push(String.fromCharCode(b));
    for (let b = 161; b <= 172; b++) bytes.push(String.fromCharCode(b));
    for (let b = 174; b <= 255; b++) bytes.push(String.fromCharCode(b));
    let n = 0;
    const extra = [];
    for (let b = 0; b < 256; b++) {
      if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255))) extra.push(String.fromCharCode(256 + n++));
    }
    for (const t of [...bytes, ...extra, 'Ġh', 'Ġhe', 'Ġhel', 'Ġhello', 'Ġw', 'ĠĠ']) vocab[t] = Object.keys(vocab).length;
    return {
      version: '1.0', truncation: null, padding: null,
      added_tokens: [added(900, '<mask>', { special: true, lstrip: true, rstrip: true })],
      normalizer: null,
      pre_tokenizer: { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: true },
      post_processor: { type: 'RobertaProcessing', sep: ['</s>', 2], cls: ['<s>', 0], trim_offsets: true, add_prefix_space: true },
      decoder: { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: true },
      model: { type: 'BPE', dropout: null, unk_token: null, continuing_subword_prefix: null, end_of_word_suffix: null, fuse_unk: false, byte_fallback: false, ignore_merges: true, vocab,
        merges: ['Ġ h', 'Ġh e', 'Ġhe l', 'Ġ w', 'Ġ Ġ'] },
    };
  },
  // A Roberta processor without add_prefix_space, which the reference reads
  // as a BERT one: offsets are not trimmed.
  bpe_roberta_partial: () => ({
    ...files.bpe_bytelevel(),
    post_processor: { type: 'RobertaProcessing', sep: ['</s>', 2], cls: ['<s>', 0], trim_offsets: true },
  }),
  // WordLevel behind Whitespace, Strip, StripAccents and a regex Replace;
  // added tokens that must stand alone, normalised ones, stripping ones.
  wordlevel: () => ({
    version: '1.0', truncation: null, padding: null,
    added_tokens: [
      added(50, 'cat', { single_word: true }),
      added(51, 'dog', { normalized: true }),
      added(52, '[X]', { special: true, lstrip: true }),
      added(53, '##', { rstrip: true }),
    ],
    normalizer: { type: 'Sequence', normalizers: [
      { type: 'Strip', strip_left: true, strip_right: true }, { type: 'NFD' }, { type: 'StripAccents' },
      { type: 'Replace', pattern: { Regex: '\\d+' }, content: '0' }] },
    pre_tokenizer: { type: 'Whitespace' },
    post_processor: { type: 'BertProcessing', sep: ['[SEP]', 2], cls: ['[CLS]', 1] },
    decoder: { type: 'WordPiece', prefix: '##', cleanup: true },
    model: { type: 'WordLevel', unk_token: '<unk>', vocab: { '<unk>': 0, 'hello': 3, 'world': 4, '0': 5, ',': 6, 'cafe': 7, '!': 8, 'dog': 9 } },
  }),
  // Unigram with byte fallback behind Metaspace (first only), Digits and
  // Punctuation, in a Sequence.
  unigram: () => {
    const vocab = [['<unk>', 0], ['▁', -2], ['▁a', -3], ['▁ab', -2.5], ['b', -3], ['c', -3.5], ['abc', -4], ['a', -3], ['1', -2], ['2', -2], ['!', -2], ['▁hello', -5], ['hel', -4], ['lo', -4], ['h', -6], ['e', -6], ['l', -6], ['o', -6]];
    for (let b = 0; b < 256; b++) vocab.push([`<0x${b.toString(16).toUpperCase().padStart(2, '0')}>`, -10]);
    return {
      version: '1.0', truncation: null, padding: null, added_tokens: [],
      normalizer: { type: 'Prepend', prepend: '' },
      pre_tokenizer: { type: 'Sequence', pretokenizers: [
        { type: 'Metaspace', replacement: '▁', prepend_scheme: 'first', split: true },
        { type: 'Digits', individual_digits: true },
        { type: 'Punctuation', behavior: 'Isolated' }] },
      post_processor: null, decoder: { type: 'Metaspace', replacement: '▁', prepend_scheme: 'first', split: true },
      model: { type: 'Unigram', unk_id: 0, vocab, byte_fallback: true },
    };
  },
  // Regex classes whose data differ between Unicode versions: words and
  // the rest (\w, \s), punctuation, symbols and marks, over WordLevel, so
  // every piece's offsets show where the classes cut.
  regex_classes: () => ({
    version: '1.0', truncation: null, padding: null, added_tokens: [],
    normalizer: null,
    pre_tokenizer: { type: 'Sequence', pretokenizers: [
      { type: 'Split', pattern: { Regex: '\\w+|[^\\w\\s]+' }, behavior: 'Isolated', invert: false },
      { type: 'Split', pattern: { Regex: '\\p{P}+' }, behavior: 'Isolated', invert: false },
      { type: 'Split', pattern: { Regex: '\\p{S}' }, behavior: 'MergedWithNext', invert: false },
      { type: 'Split', pattern: { Regex: '\\p{M}' }, behavior: 'MergedWithPrevious', invert: false },
      { type: 'Split', pattern: { Regex: '\\s+' }, behavior: 'Removed', invert: false }] },
    post_processor: null, decoder: null,
    model: { type: 'WordLevel', unk_token: '<unk>', vocab: { '<unk>': 0, 'red': 1, 'blue': 2, '!': 3, 'a': 4 } },
  }),
  // Subcategories of the general category alone, in bracket classes, negated
  // (\P, \p{^..}, [^..]), by long names, under ignore-case groups (with case
  // pairs of Unicode 16), and in a Replace normaliser: over WordLevel, so the
  // pieces show where they cut.
  regex_subcategories: () => ({
    version: '1.0', truncation: null, padding: null, added_tokens: [],
    normalizer: { type: 'Replace', pattern: { Regex: '[\\p{Mn}\\p{Me}]{2,}' }, content: '~' },
    pre_tokenizer: { type: 'Sequence', pretokenizers: [
      { type: 'Split', pattern: { Regex: "[\\p{Lu}\\p{Lt}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{Mc}]*(?i:'s|'ll)?|\\p{Nd}+|[\\p{Nl}\\p{No}]+|[\\p{Pc}\\p{Pd}]|[\\p{Ps}\\p{Pi}][^\\p{Pe}\\p{Pf}]{0,3}[\\p{Pe}\\p{Pf}]?|\\p{Po}+|[\\p{Sm}\\p{Sc}\\p{Sk}]+|\\p{Other_Symbol}|[\\p{Zs}\\p{Zl}\\p{Zp}]+|[\\p{Cc}\\p{Cf}]+|\\p{Co}+|\\p{Cs}|\\p{Letter_Number}" }, behavior: 'Isolated', invert: false },
      { type: 'Split', pattern: { Regex: '(?i)\\p{Ll}\\p{Lu}|\\p{Titlecase_Letter}' }, behavior: 'MergedWithNext', invert: false },
      { type: 'Split', pattern: { Regex: '\\P{Assigned}|\\p{^Any}|[^\\P{Noncharacter_Code_Point}]|\\p{Lm}\\p{Lm}' }, behavior: 'Removed', invert: false },
      // Folding of recent case pairs, in classes, negated ones and literals.
      { type: 'Split', pattern: { Regex: '(?i)[\\p{Lu}]{2}|(?i:\\x{A7CB}|\u{10d50}|\\u1C89|[^\\p{Ll}\\P{L}])' }, behavior: 'MergedWithPrevious', invert: false }] },
    post_processor: null, decoder: null,
    model: { type: 'WordLevel', unk_token: '<unk>', vocab: { '<unk>': 0, 'Red': 1, 'blue': 2, '!': 3, "Red's": 4 } },
  }),
  // Scripts, blocks, binary properties and POSIX brackets, alone and mixed
  // in bracket classes, among them scripts of Unicode 15 and 16.
  regex_scripts: () => ({
    version: '1.0', truncation: null, padding: null, added_tokens: [],
    normalizer: null,
    pre_tokenizer: { type: 'Sequence', pretokenizers: [
      { type: 'Split', pattern: { Regex: '\\p{Han}+|\\p{Hiragana}+|\\p{Katakana}+|[\\p{Latin}\\p{Greek}\\p{Cyrl}]+|[\\p{Garay}\\p{Gukh}\\p{Krai}\\p{Onao}\\p{Sunu}\\p{Todr}\\p{Tutg}\\p{Kawi}\\p{Nag_Mundari}]+|[[:alpha:][:digit:]]+|[[:punct:]]+|[^[:^space:]]+|\\p{In_CJK_Unified_Ideographs_Extension_I}|\\p{Extended_Pictographic}\\p{EMod}?|[\\p{Arabic}&&\\P{Nd}]+' }, behavior: 'Isolated', invert: false },
      { type: 'Split', pattern: { Regex: '\\p{Zyyy}|\\p{Inherited}|\\p{Unknown}|\\p{In_No_Block}' }, behavior: 'MergedWithNext', invert: false },
      { type: 'Split', pattern: { Regex: '[\\p{Emoji_Presentation}\\p{Default_Ignorable_Code_Point}\\p{White_Space}[:cntrl:]]|\\p{Variation_Selector}+' }, behavior: 'Removed', invert: false }] },
    post_processor: null, decoder: null,
    model: { type: 'WordLevel', unk_token: '<unk>', vocab: { '<unk>': 0, 'red': 1, '漢字': 2, 'ひらがな': 3 } },
  }),
  // Word boundaries, the options that make classes ASCII-only, ignore-case
  // on case pairs of Unicode 16, a comment of the extended form.
  regex_options: () => ({
    version: '1.0', truncation: null, padding: null, added_tokens: [],
    normalizer: null,
    pre_tokenizer: { type: 'Sequence', pretokenizers: [
      { type: 'Split', pattern: { Regex: '\\b\\p{Lo}|\\B\\p{N}|(?W:[a-z]\\w)|(?P:[[:punct:]]{2})|(?D)\\d\\p{Digit}' }, behavior: 'Removed', invert: false },
      { type: 'Split', pattern: { Regex: '(?x: \\w\\w # [ (\n | (?i) (?: \\x{A7CB} | [\\p{Ll}&&\\p{Garay}] ) )' }, behavior: 'Removed', invert: false }] },
    post_processor: null, decoder: null,
    model: { type: 'WordLevel', unk_token: '<unk>', vocab: { '<unk>': 0, 'b': 1 } },
  }),
  // Split behaviours and inversion over a WordPiece model with a BERT
  // normaliser (Chinese characters spaced, accents stripped, lower case).
  wordpiece_splits: () => ({
    version: '1.0', truncation: null, padding: null, added_tokens: [],
    normalizer: { type: 'BertNormalizer', clean_text: true, handle_chinese_chars: true, strip_accents: null, lowercase: true },
    pre_tokenizer: { type: 'Sequence', pretokenizers: [
      { type: 'Split', pattern: { String: '-' }, behavior: 'MergedWithPrevious', invert: false },
      { type: 'Split', pattern: { Regex: '\\s+' }, behavior: 'Removed', invert: false },
      { type: 'Split', pattern: { String: '.' }, behavior: 'MergedWithNext', invert: false },
      { type: 'Split', pattern: { Regex: '[a-z]+' }, behavior: 'Contiguous', invert: true },
      { type: 'CharDelimiterSplit', delimiter: '|' }] },
    post_processor: null, decoder: null,
    model: { type: 'WordPiece', unk_token: '[UNK]', continuing_subword_prefix: '##', max_input_chars_per_word: 8,
      vocab: { '[UNK]': 0, 'un': 1, '##aff': 2, '##able': 3, 'a': 4, '-': 5, '.': 6, 'b': 7, '中': 8, 'cafe': 9, '##s': 10, 'x': 11, '##-': 12, '.b': 13 } },
  }),
};

const texts = {
  bpe_affixes: ['This is the thing', 'THE ThIs', 'ⅸ caféΩ ing', 'ﬁne<sep>the', '', '  \t ', 'zzz?!? the'],
  bpe_bytelevel: ['hello world', 'Hello  world', ' hello', 'x <mask> y', 'a<mask>b', 'héllo\n\n  ', 'hello   ',
    // Numbers and letters of the reference regex engine's Unicode version.
    '1\u{1d2c0}', 'a\u{16d43}', 'a\u{11db0}'],
  bpe_roberta_partial: [' hello', 'Hello', '  ', '\t', 'hello   world '],
  wordlevel: ['  Hello, world! ', 'café 123 cat', 'concat cat_ cat', 'dog DOG doggo', 'a [X] b', 'x## y', 'héllo  wörld',
    // The word class: joiners are word characters, superscripts and
    // fractions are not; decompositions and marks of the reference's data.
    'red\u200dblue', 'red² blue', 'می\u200cخواهم', '½cat ³', 'a\u{11938}b', 'hello\u{1e944}\u0301',
    // Digits the reference's regex engine knows (\d of a newer Unicode).
    'x \u{16d70}\u{1e5f1}', '\u{11de0}'],
  // Joiners are word characters; punctuation, marks and symbols of
  // Unicode 15 and 16 are classed as the reference's engine does.
  regex_classes: ['red\u200dblue a²b!', 'red!?blue', 'a\u{11b00}\u{11b01}b', 'x\u{1e4ec}y', 'a\u{1fae8}b \u{1cc00}',
    'a\u{16d6d}b\u{105c0}'],
  // Letters, digits and scripts of Unicode 15 and 16, which the system's
  // regex engine does not know.
  regex_subcategories: ["Red's blue!", 'ǅemo ABC\u{10d50}\u{10d70} x', '\u{11bc0}', '漢字\u{31350}漢字', 'hello \ua7cbelo',
    '(a) «b» [c', 'a\u0301\u0302\u20dd b', 'x\u{1ccf0}\u{16d70}y \u2160\u00bd', '\u{e000}\u{f0000}\ufdd0\u{10ffff}',
    'x\u0264\u{10d70}\u1c8a y\u{10d50}\u{10d51}Z \u019b\ua7dcq'],
  regex_scripts: ['漢字ひらがなカタカナ red', 'a\u{10d50}\u{11380}\u{16d43} b', '\u{1e5d0}\u{1e5f1} \u{16d70}', '\u{31350}\u{323af}',
    'مرحبا ١٢٣ x', '👍🏽 ❤️ 🫠', 'a\u{e0100}b \u2063', 'a\u0378b \u{2fffe}', 'x\u{10d50}y z\u{16d70}1 é$+ab 7٣3'],
  regex_options: ['a²b \u0264 \u{10d50}', 'é1 a$+ b٣3 7\u{16d70}', '\u{11380}x \u{10d70}\u{10d50}', 'ab 12 $+'],
  unigram: ['abc ab a', 'hello 12!', '  ab', 'zébra', 'a\u0000b', 'abc'],
  wordpiece_splits: ['unaffable', 'a-b-c', 'x.b.a', 'un-aff.able', '中a中', 'CAFÉS', 'a|b||x', 'verylongwordhere', 'ab12cd',
    // Cleaning keeps unassigned code points and characters the reference's
    // tables do not know yet; lower-casing knows recent letters.
    'x\u0378y', 'a\u08e2b', 'a\u{110cd}b', 'un\u{1e944}aff', 'A\ua7ccB'],
};

async function main() {
  const expectations = [];
  for (const [name, make] of Object.entries(files)) {
    const file = path.join(here, `${name}.json`);
    fs.writeFileSync(file, JSON.stringify(make(), null, 1) + '\n');
    const t = await Tokenizer.fromFile(file);
    t.disableTruncation();
    t.disablePadding();
    for (const text of texts[name]) {
      const e = await t.encode(text, null, { addSpecialTokens: false });
      expectations.push({ file: `${name}.json`, text, ids: e.getIds(), offsets: e.getOffsets() });
    }
  }
  const lines = expectations.map((e) => JSON.stringify(e));
  fs.writeFileSync(path.join(here, 'expectations.json'), '[\n' + lines.join(',\n') + '\n]\n');
}
main().catch((e) => { console.error(e); process.exit(1); });
