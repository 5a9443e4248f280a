// Checks the golden request bodies against the providers' own TypeScript
// request types: each body becomes a const literal that must satisfy the SDK's
// streaming request type, so a misspelt or misplaced key fails to compile.
// Tool schemas are left to ajv (typed `any` here); the keys the providers
// take beyond their SDK types are listed in `extraKeys` and dropped first.
//
// usage: node check_golden_types.mjs <golden dir> <npm dir>
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [goldenDir, npmDir] = process.argv.slice(2);

const extraKeys = new Set(['reasoning_details', 'reasoning_content']);
const schemaKeys = new Set(['parameters', 'input_schema']);

function literal(value, inTools, indent = '') {
  if (Array.isArray(value)) {
    if (value.length === 0) return '[]';
    const inner = indent + '  ';
    return '[\n' + value.map((v) => inner + literal(v, inTools, inner)).join(',\n') + '\n' + indent + ']';
  }
  if (value !== null && typeof value === 'object') {
    const inner = indent + '  ';
    const members = Object.entries(value)
      .filter(([k]) => !extraKeys.has(k))
      .map(([k, v]) => {
        const text = inTools && schemaKeys.has(k) ? 'schema' : literal(v, inTools || k === 'tools', inner);
        return inner + JSON.stringify(k) + ': ' + text;
      });
    return members.length ? '{\n' + members.join(',\n') + '\n' + indent + '}' : '{}';
  }
  return JSON.stringify(value);
}

const checks = [
  ['responses.json', 'ResponseCreateParamsStreaming'],
  ['messages.json', 'MessageCreateParamsStreaming'],
  ['chat_completions.json', 'ChatCompletionCreateParamsStreaming'],
  ['ollama.json', 'ChatRequest & { stream: true }'],
  ['gemini.json', 'GeminiRequest'],
];

let source = `import type { ResponseCreateParamsStreaming } from 'openai/resources/responses/responses';
import type { ChatCompletionCreateParamsStreaming } from 'openai/resources/chat/completions';
import type { MessageCreateParamsStreaming } from '@anthropic-ai/sdk/resources/messages';
import type { Content, GenerationConfig, Tool } from '@google/genai';
import type { ChatRequest } from 'ollama';

// The generate-content body has no request type of its own in the SDK: its
// members are typed one by one.
type GeminiRequest = {
  systemInstruction?: Content;
  contents: Content[];
  generationConfig?: GenerationConfig;
  tools?: Tool[];
};

const schema: any = {};
`;
for (const [file, type] of checks) {
  const body = JSON.parse(fs.readFileSync(path.join(goldenDir, file), 'utf8'));
  const name = path.basename(file, '.json');
  source += `\nexport const ${name} = ${literal(body, false)} as const satisfies ${type};\n`;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'golden-types-'));
try {
  fs.symlinkSync(path.join(npmDir, 'node_modules'), path.join(dir, 'node_modules'));
  fs.writeFileSync(path.join(dir, 'golden.ts'), source);
  fs.writeFileSync(
    path.join(dir, 'tsconfig.json'),
    JSON.stringify({
      compilerOptions: {
        strict: true,
        noEmit: true,
        target: 'es2022',
        module: 'nodenext',
        moduleResolution: 'nodenext',
        skipLibCheck: true,
        types: [],
      },
      files: ['golden.ts'],
    }),
  );
  const tsc = path.join(npmDir, 'node_modules', '.bin', 'tsc');
  try {
    execFileSync(tsc, ['-p', dir], { stdio: 'pipe', encoding: 'utf8' });
  } catch (e) {
    process.stdout.write(source.split('\n').map((l, i) => `${i + 1}: ${l}`).join('\n') + '\n');
    process.stdout.write((e.stdout || '') + (e.stderr || ''));
    process.exit(1);
  }
  console.log(`golden bodies satisfy the SDK request types (${checks.length} checked)`);
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
