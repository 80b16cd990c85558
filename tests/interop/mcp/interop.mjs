// The official MCP TypeScript SDK client against the core's MCP endpoint,
// over streamable HTTP and over the legacy SSE transport.
//   node interop.mjs <base-url> <json: expectations>
// Prints one line per check and exits non-zero at the first failure.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';

const [base, expectText] = process.argv.slice(2);
const expect = JSON.parse(expectText ?? '{}');

function check(ok, what, detail) {
  if (!ok) {
    console.log(`FAIL ${what}: ${detail ?? ''}`);
    process.exit(1);
  }
  console.log(`ok ${what}`);
}

async function exercise(label, transport) {
  const client = new Client({ name: 'quillmere-interop', version: '1.0.0' });
  await client.connect(transport);
  check(client.getServerVersion()?.name === 'quillmere', `${label} serverInfo.name`, JSON.stringify(client.getServerVersion()));
  check((client.getInstructions() ?? '').startsWith('Quillmere exposes'), `${label} instructions`);

  const { tools } = await client.listTools();
  const names = tools.map(t => t.name);
  const wanted = expect.tools ?? [];
  check(JSON.stringify(names.slice(0, wanted.length)) === JSON.stringify(wanted), `${label} tools/list order`, names.join(','));
  for (const name of expect.absent ?? [])
    check(!names.includes(name), `${label} ${name} not listed`, names.join(','));
  for (const [name, description] of Object.entries(expect.descriptions ?? {}))
    check(tools.find(t => t.name === name)?.description === description, `${label} ${name} description`);

  for (const call of expect.calls ?? []) {
    const result = await client.callTool({ name: call.name, arguments: call.arguments ?? {} });
    check(result.isError === (call.isError ?? false), `${label} ${call.name} isError`, JSON.stringify(result));
    const parsed = JSON.parse(result.content[0].text);
    check(JSON.stringify(parsed) === JSON.stringify(result.structuredContent), `${label} ${call.name} text equals structuredContent`);
    for (const [key, value] of Object.entries(call.expect ?? {}))
      check(JSON.stringify(parsed[key]) === JSON.stringify(value), `${label} ${call.name} ${key}`, JSON.stringify(parsed[key]));
  }
  for (const call of expect.refused ?? []) {
    let refused = false;
    try {
      const result = await client.callTool({ name: call.name, arguments: call.arguments ?? {} });
      refused = result.isError === true;
    } catch (e) {
      refused = true;
    }
    check(refused, `${label} ${call.name} with wrong arguments fails`);
  }
  await client.close();
}

await exercise('streamable', new StreamableHTTPClientTransport(new URL(`${base}/mcp/`)));
await exercise('sse', new SSEClientTransport(new URL(`${base}/mcp/sse`)));
console.log('interop passed');
