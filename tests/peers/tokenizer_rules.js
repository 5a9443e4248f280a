#!/usr/bin/env node
// Records what the reference library (npm `tokenizers`) does with small
// tokenizer documents on its rules for odd files: added tokens that
// stripping empties, that are listed twice or that have the largest id,
// repeated merges, Unigram pieces listed twice, empty literal patterns,
// option groups and ranges of regex classes, dropout at its ends, the
// UnicodeScripts and FixedLength pre-tokenizers, Metaspace's prefix
// settings, and texts with lone surrogates. Writes one JSON array of
// cases: the document, whether the reference refuses it, and per text the
// line our tokenizer tool reads (the text as JSON) with the reference's ids
// and offsets. Rerun after changing a case:
//   NODE_PATH=~/.cache/ilvo-npm/node_modules node tests/peers/tokenizer_rules.js \
//       tarnel/runner/tests/data/tokenizer_rules.json
'use strict';
const fs = require('fs');
const { Tokenizer } = require('tokenizers');

const letters = 'abcdefghijklmnopqrstuvwxyz'.split('');
function vocab(extra = []) {
  const v = { '<unk>': 0 };
  for (const t of [...letters, ' ', '!', '\n', ...extra]) if (!(t in v)) v[t] = Object.keys(v).length;
  return v;
}
const added = (content, flags = {}) => ({
  id: 0, content, single_word: false, lstrip: false, rstrip: false, normalized: false, special: false, ...flags,
});
const doc = (o) => ({
  version: '1.0', truncation: null, padding: null, added_tokens: [], normalizer: null, pre_tokenizer: null,
  post_processor: null, decoder: null, model: { type: 'WordLevel', unk_token: '<unk>', vocab: vocab() }, ...o,
});
const bpe = (o) => ({
  type: 'BPE', dropout: null, unk_token: '<unk>', continuing_subword_prefix: null, end_of_word_suffix: null,
  fuse_unk: false, byte_fallback: false, ignore_merges: false, vocab: vocab(['ab', 'bc']), merges: ['a b'], ...o,
});
const split = (pattern, behavior = 'Isolated') => ({ type: 'Split', pattern, behavior, invert: false });
const regexSplit = (p, behavior = 'Removed') => doc({ pre_tokenizer: split({ Regex: p }, behavior) });
const byteLevelTrim = { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true };

const cases = [
  // Added tokens.
  ['stripping empties a blank added token', doc({
    added_tokens: [added(' ', { special: true, lstrip: true, rstrip: true })], pre_tokenizer: { type: 'WhitespaceSplit' },
  }), ['   a   ', ' ', 'a b']],
  ['a token listed twice takes the later flags; an entry equal to one replaced counts again', doc({
    added_tokens: [added('x', { lstrip: true }), added('x', { rstrip: true }), added('x', { lstrip: true })],
  }), ['a  x  b', 'x']],
  ['a raw and a normalised entry of one text', doc({
    normalizer: { type: 'Lowercase' }, pre_tokenizer: { type: 'WhitespaceSplit' },
    added_tokens: [added('X'), added('X', { normalized: true, rstrip: true })],
  }), ['aX b', 'ax b', 'X x ']],
  // Whether a text is matched raw or normalised follows the entry in force.
  ...[
    ['a normalised entry then a raw one of the same text', [{ normalized: true }, {}]],
    ['a raw special entry then a normalised plain one', [{ special: true }, { normalized: true }]],
    ['a normalised special entry then a raw special one', [{ special: true, normalized: true }, { special: true }]],
    ['a raw, a normalised and a raw entry of one text', [{}, { normalized: true }, {}]],
  ].map(([name, flags]) => [name, doc({
    normalizer: { type: 'Lowercase' }, added_tokens: flags.map((f) => added('ab', f)),
  }), ['AB', 'ab', 'xABy']]),
  // An added text the vocabulary gives the largest id of all, plain and special.
  ...[{}, { special: true }, { normalized: true }].map((f) => [`an added token of id 2^32 - 1 ${JSON.stringify(f)}`, doc({
    normalizer: { type: 'Lowercase' }, added_tokens: [added('ab', f)],
    model: { type: 'WordLevel', unk_token: '<unk>', vocab: { ...vocab(), ab: 4294967295 } },
  }), ['ab', 'xaby', 'AB']]),
  ['a special entry then a plain one of the same text', doc({
    pre_tokenizer: { type: 'WhitespaceSplit' },
    added_tokens: [added('x', { special: true }), added('x', { rstrip: true })],
  }), ['ax b']],
  ['right-stripped tokens in one blank run overlap', doc({ added_tokens: [added('\n', { rstrip: true })] }),
    ['\n\n\n', 'a\n\n \nb']],
  ['left- and right-stripped tokens with offset trimming', doc({
    added_tokens: [added('\n', { lstrip: true, rstrip: true })], post_processor: byteLevelTrim,
  }), [' \n a \n ', 'x\n\u3000\ny', '  \n\n  a']],
  ['left-stripped tokens stop at the previous piece', doc({
    pre_tokenizer: { type: 'WhitespaceSplit' }, added_tokens: [added('\n', { lstrip: true })],
  }), ['\n\n\n', 'a \n \n']],
  // Models.
  ['a merge listed again ranks by its last place', doc({ model: bpe({ merges: ['a b', 'b c', 'a b'] }) }), ['abc']],
  ['dropout 0 merges as without it', doc({ model: bpe({ dropout: 0.0, ignore_merges: true }) }), ['abc', 'ab']],
  ['dropout 1 drops every merge and whole-word lookups', doc({ model: bpe({ dropout: 1.0, ignore_merges: true }) }),
    ['abc', 'ab']],
  ['dropout above 1', doc({ model: bpe({ dropout: 1.5 }) }), []],
  // A Unigram piece listed twice is the later entry's, id and score, in
  // the lattice and in every lookup (byte fallback pieces too).
  ...[
    ['a Unigram piece listed twice, the later score worse', [['ab', -0.5], ['ab', -5]]],
    ['a Unigram piece listed twice, the later score better', [['ab', -5], ['ab', -0.5]]],
    ['a Unigram character listed twice', [['a', -3], ['a', -0.5]]],
    ['a Unigram fallback byte listed twice', [['<0xC3>', -2], ['<0xA9>', -2], ['<0xC3>', -2]]],
  ].map(([name, pieces]) => [name, doc({
    model: { type: 'Unigram', unk_id: 0, byte_fallback: true, vocab: [['<unk>', 0], ['a', -1], ['b', -1], ...pieces] },
  }), ['ab', 'aab', 'abab', 'aa', 'é', 'aéb']]),
  // Empty literal patterns.
  ['an empty literal split cuts every character', doc({ pre_tokenizer: split({ String: '' }, 'Removed') }),
    ['abc', '', 'é!']],
  ['an empty literal split, contiguous', doc({ pre_tokenizer: split({ String: '' }, 'Contiguous') }), ['abc']],
  ['an empty literal replace inserts at every boundary', doc({
    normalizer: { type: 'Replace', pattern: { String: '' }, content: '!' }, pre_tokenizer: split({ String: '' }),
  }), ['abc', '', 'aé']],
  ['an empty regex replace', doc({
    normalizer: { type: 'Replace', pattern: { Regex: '' }, content: '!' }, pre_tokenizer: split({ String: '' }),
  }), ['ab']],
  // Option groups and ranges of classes.
  ...['(?iI)a', '(?iI)\\p{Lu}', '(?iI)[\\p{Lu}]|ǅ|\\x{A7CB}', '(?iI)[^\\p{Ll}]', '(?Ii)[[:upper:]]', '(?iIx) [ B ] # c',
    '(?iI)[\\w&&[^a]]', '(?Ci)(ǅ)'].map((p) => [`option group ${p}`, regexSplit(p), ['aBǆǅǄ', 'zZ09_ ', 'ɤꟋ']]),
  ...['[\\w-z]', '[\\d-z]', '[\\p{L}-z]', '[[:alpha:]-z]', '[a-\\p{L}]', '[\\p{Garay}-z]', 'a(?I)b']
    .map((p) => [`refused pattern ${p}`, regexSplit(p), []]),
  ...['[\\w-]', '[[ab]-z]', '[\\w-&&a]'].map((p) => [`pattern ${p}`, regexSplit(p, 'Isolated'), ['a-z']]),
  // Pre-tokenizers.
  ['UnicodeScripts', doc({ pre_tokenizer: { type: 'UnicodeScripts' } }),
    [' abc', 'ab  cd', 'a b漢', 'ーa', 'カナ漢字ひら', 'a\u0301b', 'a1b', 'a\u0378b', ' \u0378 a', 'a\u{10d50}b', 'Ωa,b',
      '\u0589\u061c\u0953', '']],
  ['FixedLength of 5 by default', doc({ pre_tokenizer: { type: 'FixedLength' } }), ['abcdefghijk', '']],
  ['FixedLength of 2', doc({ pre_tokenizer: { type: 'FixedLength', length: 2 } }), ['abcde', 'é漢b']],
  ['FixedLength of null', doc({ pre_tokenizer: { type: 'FixedLength', length: null } }), []],
  ...[
    { add_prefix_space: false, prepend_scheme: 'first' }, { add_prefix_space: false },
    { add_prefix_space: false, prepend_scheme: 'always' }, { prepend_scheme: null },
  ].map((o) => [`Metaspace ${JSON.stringify(o)}`, doc({ pre_tokenizer: { type: 'Metaspace', replacement: '▁', ...o } }), []]),
  ...[{ add_prefix_space: false, prepend_scheme: 'never' }, { add_prefix_space: true, prepend_scheme: 'first' }]
    .map((o) => [`Metaspace ${JSON.stringify(o)}`,
      doc({ pre_tokenizer: { type: 'Metaspace', replacement: '▁', ...o } }), ['a b']]),
  ['Metaspace decoder {"add_prefix_space":false,"prepend_scheme":"first"}',
    doc({ decoder: { type: 'Metaspace', replacement: '▁', add_prefix_space: false, prepend_scheme: 'first' } }), []],
  // Texts with lone surrogates, as the reference's callers pass them.
  ['lone surrogates', doc({ pre_tokenizer: split({ String: '' }) }), ['\ud800', 'a\udc00b', '\udbff\udfff', 'x\udfff\ud800']],
];

async function main() {
  const out = [];
  for (const [name, tokenizer, texts] of cases) {
    let t;
    try {
      t = await Tokenizer.fromString(JSON.stringify(tokenizer));
    } catch (e) {
      out.push({ name, tokenizer, refused: true, texts: [] });
      continue;
    }
    t.disableTruncation();
    t.disablePadding();
    const encoded = [];
    for (const text of texts) {
      const e = await t.encode(text, null, { addSpecialTokens: false });
      encoded.push({ line: JSON.stringify(text), ids: e.getIds(), offsets: e.getOffsets() });
    }
    out.push({ name, tokenizer, refused: false, texts: encoded });
  }
  fs.writeFileSync(process.argv[2], '[\n' + out.map((c) => JSON.stringify(c)).join(',\n') + '\n]\n');
}
main().catch((e) => { console.error(e); process.exit(1); });
