// One MCP session against ilvo-mcp through the official TypeScript SDK's
// stdio client: start the program, initialize, list the tools, check each
// input schema with an independent JSON Schema validator, call the tools the
// test names, and write what came back.
//
//   node sdk_session.js NPM_DIR ILVO_MCP OUTPUT CALLS [in-order]
//   CALLS:  a JSON file [{"name": tool, "arguments": object}, ...], called
//           all at once, or one after another with `in-order`
//   OUTPUT: {"server": serverVersion,
//            "tools": [names], "schemaProblems": [text],
//            "calls": [{"result": the tool result} or {"error": {"code","message"}}]}
//
// The program inherits this process's environment (the test points it at the
// fake browser there).
'use strict';

const fs = require('fs');
const path = require('path');

const [npmDir, exe, outputPath, callsPath, order] = process.argv.slice(2);
if (!npmDir || !exe || !outputPath || !callsPath) {
  console.error('usage: node sdk_session.js NPM_DIR ILVO_MCP OUTPUT CALLS');
  process.exit(2);
}
const modules = path.join(npmDir, 'node_modules');
const sdk = path.join(modules, '@modelcontextprotocol/sdk/dist/cjs');
const { Client } = require(path.join(sdk, 'client/index.js'));
const { StdioClientTransport } = require(path.join(sdk, 'client/stdio.js'));
const Ajv2020 = require(path.join(modules, 'ajv/dist/2020')).default;
const formats = require(path.join(modules, 'ajv-formats'));

async function main() {
  const calls = JSON.parse(fs.readFileSync(callsPath, 'utf8'));
  const transport = new StdioClientTransport({ command: exe, args: [], env: { ...process.env }, stderr: 'inherit' });
  const client = new Client({ name: 'ilvo-e2e', version: '1.0.0' });
  await client.connect(transport);

  const listed = await client.listTools();
  // Default strict mode: unknown keywords and formats fail compilation.
  const ajv = new Ajv2020({ allErrors: true });
  formats(ajv);
  const schemaProblems = [];
  for (const tool of listed.tools) {
    try {
      if (!ajv.validateSchema(tool.inputSchema)) throw new Error(ajv.errorsText(ajv.errors));
      ajv.compile(tool.inputSchema);
    } catch (e) {
      schemaProblems.push(`${tool.name}: ${e.message}`);
    }
  }

  const callOne = async (call) => {
    try {
      return { result: await client.callTool({ name: call.name, arguments: call.arguments }) };
    } catch (e) {
      return { error: { code: e.code, message: e.message } };
    }
  };
  let outcomes = [];
  if (order === 'in-order') {
    for (const call of calls) outcomes.push(await callOne(call));
  } else {
    // All calls at once: the server answers each on its own thread.
    outcomes = await Promise.all(calls.map(callOne));
  }

  const output = {
    server: client.getServerVersion(),
    tools: listed.tools.map((t) => t.name),
    schemaProblems,
    calls: outcomes,
  };
  fs.writeFileSync(outputPath, JSON.stringify(output));
  await client.close();
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
