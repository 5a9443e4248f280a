// Runs the tarnel_tokenize program on one tokenizer file: `input` holds the
// texts, one JSON string a line; resolves to its exit status, its encoding
// lines and its standard error.
'use strict';
const { spawn } = require('child_process');

function tokenize(tool, file, input) {
  return new Promise((resolve) => {
    const child = spawn(tool, [file], { stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    child.stdin.on('error', () => {});  // a file that does not load exits before reading
    child.on('close', (status) => resolve({
      status,
      lines: Buffer.concat(out).toString('utf8').trimEnd().split('\n'),
      error: Buffer.concat(err).toString('utf8').trim(),
    }));
    child.stdin.end(input);
  });
}

module.exports = { tokenize };
