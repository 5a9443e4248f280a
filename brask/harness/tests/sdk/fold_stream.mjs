// Folds one streamed reply with a provider's official SDK, as the oracle
// for our own turn: sends one streaming request to the fake provider and
// prints {"text", "calls": [{id, name, arguments}], "usage"} or {"error"}.
//
//   node fold_stream.mjs <npm_dir> <kind> <origin> <model>
import { createRequire } from 'node:module';
import path from 'node:path';

const [npmDir, kind, origin, model] = process.argv.slice(2);
const require = createRequire(path.join(npmDir, 'node_modules', 'x.js'));
const messages = [{ role: 'user', content: 'hi' }];

async function fold() {
  if (kind === 'openai' || kind === 'openrouter' || kind === 'openai-compatible') {
    const { default: OpenAI } = await import(require.resolve('openai'));
    const client = new OpenAI({ apiKey: 'k', baseURL: origin + '/v1', maxRetries: 0 });
    if (kind === 'openai') {
      const stream = client.responses.stream({ model, input: 'hi' });
      let text = '';
      stream.on('response.output_text.delta', (e) => { text += e.delta; });
      const r = await stream.finalResponse();
      const calls = r.output.filter((o) => o.type === 'function_call')
        .map((o) => ({ id: o.call_id, name: o.name, arguments: JSON.parse(o.arguments) }));
      return { text, calls, usage: r.usage ?? null };
    }
    const stream = client.chat.completions.stream({ model, messages, stream: true });
    const c = await stream.finalChatCompletion();
    const m = c.choices[0].message;
    const calls = (m.tool_calls ?? []).map((t) => ({ id: t.id, name: t.function.name, arguments: JSON.parse(t.function.arguments) }));
    return { text: m.content ?? '', calls, usage: c.usage ?? null };
  }
  if (kind === 'anthropic') {
    const { default: Anthropic } = await import(require.resolve('@anthropic-ai/sdk'));
    const client = new Anthropic({ apiKey: 'k', baseURL: origin, maxRetries: 0 });
    const m = await client.messages.stream({ model, max_tokens: 64, messages }).finalMessage();
    const text = m.content.filter((b) => b.type === 'text').map((b) => b.text).join('');
    const calls = m.content.filter((b) => b.type === 'tool_use').map((b) => ({ id: b.id, name: b.name, arguments: b.input }));
    if (m.stop_reason === 'max_tokens') throw new Error('max_tokens');
    return { text, calls, usage: m.usage };
  }
  if (kind === 'gemini') {
    const { GoogleGenAI } = await import(require.resolve('@google/genai'));
    const ai = new GoogleGenAI({ apiKey: 'k', httpOptions: { baseUrl: origin } });
    let text = '';
    const calls = [];
    let usage = null;
    for await (const chunk of await ai.models.generateContentStream({ model, contents: 'hi' })) {
      for (const part of chunk.candidates?.[0]?.content?.parts ?? []) {
        if (typeof part.text === 'string' && part.thought !== true) text += part.text;
        if (part.functionCall) calls.push({ id: part.functionCall.id, name: part.functionCall.name, arguments: part.functionCall.args ?? null });
      }
      if (chunk.usageMetadata) usage = { ...(usage ?? {}), ...chunk.usageMetadata };
    }
    return { text, calls, usage };
  }
  if (kind === 'ollama') {
    const { Ollama } = await import(require.resolve('ollama'));
    const client = new Ollama({ host: origin });
    let text = '';
    const calls = [];
    let usage = null;
    for await (const part of await client.chat({ model, messages, stream: true })) {
      text += part.message?.content ?? '';
      for (const t of part.message?.tool_calls ?? []) calls.push({ id: null, name: t.function.name, arguments: t.function.arguments });
      if (part.done) usage = { input_tokens: part.prompt_eval_count ?? null, output_tokens: part.eval_count ?? null };
    }
    return { text, calls, usage };
  }
  throw new Error('unknown kind ' + kind);
}

try {
  console.log(JSON.stringify(await fold()));
} catch (e) {
  console.log(JSON.stringify({ error: String(e?.message ?? e) }));
}
