// The peer of bench_provider_stream: folds a streamed body with the openai
// SDK's accumulator, the body served in process in 16 KiB pieces through
// the client's fetch hook (no network). Prints the best time of N runs in
// nanoseconds and the text length it folded.
// usage: node sdk_fold.mjs <npm_dir> <chat|responses> <body file> <runs>
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [npmDir, kind, file, runs] = process.argv.slice(2);
const require = createRequire(path.join(npmDir, 'node_modules', 'x.js'));
const { default: OpenAI } = await import(require.resolve('openai'));
const body = fs.readFileSync(file);
const piece = 16 * 1024;

function fetchBody() {
  let at = 0;
  const stream = new ReadableStream({
    pull(controller) {
      if (at >= body.length) return controller.close();
      controller.enqueue(new Uint8Array(body.buffer, body.byteOffset + at, Math.min(piece, body.length - at)));
      at += piece;
    },
  });
  return new Response(stream, { status: 200, headers: { 'content-type': 'text/event-stream' } });
}

const client = new OpenAI({ apiKey: 'k', baseURL: 'http://bench.invalid/v1', maxRetries: 0, fetch: async () => fetchBody() });
let best = Infinity;
let length = 0;
for (let i = 0; i < Number(runs); i++) {
  const start = process.hrtime.bigint();
  if (kind === 'chat') {
    const c = await client.chat.completions.stream({ model: 'm', messages: [], stream: true }).finalChatCompletion();
    length = c.choices[0].message.content.length;
  } else {
    const r = await client.responses.stream({ model: 'm', input: 'hi' }).finalResponse();
    length = r.output_text.length;
  }
  const ns = Number(process.hrtime.bigint() - start);
  if (ns < best) best = ns;
}
console.log(`${best} ${length}`);
