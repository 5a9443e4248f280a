// The npm ollama client, unchanged, against the runtime: list, chat and
// generate, streamed and not, format json, options, and errors as
// ResponseError with our status and message.
//   node ollama_client.mjs ADDRESS MODEL_ID
import assert from 'node:assert/strict';
import path from 'node:path';

const npm = process.env.ILVO_NPM_DIR || path.join(process.env.HOME, '.cache', 'ilvo-npm');
const { Ollama } = await import(path.join(npm, 'node_modules', 'ollama', 'dist', 'index.mjs'));

const [host, model] = process.argv.slice(2);
const ollama = new Ollama({ host });
const options = { num_predict: 6, num_ctx: 4096, temperature: 0 };
const messages = [{ role: 'user', content: 'Name three colours.' }];

const list = await ollama.list();
assert.ok(list.models.map((m) => m.name).includes(model));
assert.ok(list.models.every((m) => m.details.format === 'gguf'));
console.log('list ok');

const single = await ollama.chat({ model, messages, options });
assert.equal(single.done, true);
assert.equal(single.message.role, 'assistant');
assert.equal(single.eval_count, 6);
assert.equal(single.done_reason, 'length');
console.log('chat ok');

let streamed = '';
let last;
for await (const part of await ollama.chat({ model, messages, options, stream: true })) {
  streamed += part.message.content;
  last = part;
}
assert.equal(streamed, single.message.content);
assert.equal(last.done, true);
assert.equal(last.eval_count, 6);
console.log('chat stream ok');

const generated = await ollama.generate({ model, prompt: 'Hi', options });
assert.equal(generated.done, true);
let generatedStream = '';
for await (const part of await ollama.generate({ model, prompt: 'Hi', options, stream: true })) {
  generatedStream += part.response;
}
assert.equal(generatedStream, generated.response);
console.log('generate ok');

// A random model is cut off inside its JSON value: the answer is then the
// runtime's 500, which the client reports with our message.
try {
  const json = await ollama.chat({ model, messages, format: 'json', options: { ...options, num_predict: 2048 } });
  JSON.parse(json.message.content);
} catch (e) {
  assert.equal(e.name, 'ResponseError');
  assert.equal(e.status_code, 500);
  assert.equal(e.error, 'Local model returned invalid JSON');
}
console.log('format json ok');

const refusals = [
  [{ model: 'nope', messages }, 404, 'Model is not installed'],
  [{ model, messages, options: { seed: 1 } }, 400, 'Only num_ctx, num_predict, and temperature: 0 are supported'],
  [{ model, messages, options: { temperature: 0.7 } }, 400, 'Only temperature: 0 is supported'],
  [{ model, messages, tools: [{ type: 'function', function: { name: 'f' } }] }, 400, 'Tool calls are not supported'],
  [{ model, messages, keep_alive: '5m' }, 400, 'keep_alive is not supported'],
];
for (const [request, status, message] of refusals) {
  await assert.rejects(ollama.chat(request), (e) => {
    assert.equal(e.name, 'ResponseError');
    assert.equal(e.status_code, status);
    assert.equal(e.error, message);
    return true;
  });
}
console.log('errors ok');
