// The reference tokenizer (npm `tokenizers`) over a tokenizer file: reads a
// JSON array of texts on standard input, writes a JSON array of id lists.
//   NODE_PATH=... node skerrow_tokenize.js TOKENIZER_JSON < texts.json
'use strict';
const fs = require('fs');
const { Tokenizer } = require('tokenizers');

(async () => {
  const tokenizer = await Tokenizer.fromFile(process.argv[2]);
  const texts = JSON.parse(fs.readFileSync(0, 'utf8'));
  const out = [];
  for (const text of texts) {
    const encoding = await tokenizer.encode(text, null, { addSpecialTokens: false });
    out.push(Array.from(encoding.getIds()));
  }
  process.stdout.write(JSON.stringify(out));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
