#!/usr/bin/env node
// mcp-call: the tests' MCP client, on the pinned SDK.
//
//   mcp-call [--url URL] [--header 'name: value']... [-- COMMAND ARGS...]
//
// Talks to the streamable-HTTP server at URL, or starts COMMAND and talks to
// it over its standard input and output. Reads one request per line on
// standard input and prints one JSON line per answer:
//   {"list":true}                      the tools/list result
//   {"call":NAME,"args":{...}}         the tools/call result
//   {"sleep":S}                        waits S seconds, prints nothing
// In "args", a string "$N.m" stands for member m of line N's value (lines
// counted from 1): a call's structuredContent, else its first text. A
// request the protocol refuses prints {"error":MESSAGE}. The exit status is
// 0 once every line was answered, 1 when the connection failed.
const readline = require("node:readline");
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");

function usage(message) {
  process.stderr.write(`mcp-call: ${message}\nusage: mcp-call [--url URL] [--header 'k: v'] [-- COMMAND...]\n`);
  process.exit(2);
}

function parseArgs(argv) {
  const options = { url: null, headers: {}, command: null };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === "--") {
      options.command = argv.slice(i + 1);
      break;
    } else if (arg === "--url") {
      if (i + 1 >= argv.length) usage("--url needs a value");
      options.url = argv[++i];
    } else if (arg === "--header") {
      if (i + 1 >= argv.length) usage("--header needs a value");
      const header = argv[++i];
      const colon = header.indexOf(":");
      if (colon <= 0) usage(`bad header: ${header}`);
      options.headers[header.slice(0, colon).trim()] = header.slice(colon + 1).trim();
    } else {
      usage(`unknown argument: ${arg}`);
    }
  }
  if ((options.url === null) === (options.command === null || options.command.length === 0)) {
    usage("give either --url or -- COMMAND");
  }
  return options;
}

// The value a later line's "$N.m" refers to.
function valueOf(result) {
  if (result && result.structuredContent !== undefined) return result.structuredContent;
  const first = result && Array.isArray(result.content) ? result.content[0] : undefined;
  return first && first.type === "text" ? first.text : result;
}

function substitute(value, values) {
  if (typeof value === "string") {
    const match = /^\$(\d+)\.(.+)$/.exec(value);
    if (!match) return value;
    const source = values[Number(match[1])];
    if (source === undefined || source === null || typeof source !== "object") {
      throw new Error(`line ${match[1]} has no value with member ${match[2]}`);
    }
    return source[match[2]];
  }
  if (Array.isArray(value)) return value.map((item) => substitute(item, values));
  if (value && typeof value === "object") {
    const out = {};
    for (const [key, item] of Object.entries(value)) out[key] = substitute(item, values);
    return out;
  }
  return value;
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const transport = options.url
    ? new StreamableHTTPClientTransport(new URL(options.url), { requestInit: { headers: options.headers } })
    : new StdioClientTransport({ command: options.command[0], args: options.command.slice(1), stderr: "inherit" });
  const client = new Client({ name: "mcp-call", version: "1.0.0" });
  try {
    await client.connect(transport);
  } catch (error) {
    process.stderr.write(`mcp-call: cannot connect: ${error.message}\n`);
    process.exit(1);
  }
  const values = {};
  let number = 0;
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of lines) {
    number += 1;
    if (line.trim() === "") continue;
    let request;
    try {
      request = JSON.parse(line);
    } catch (error) {
      process.stdout.write(JSON.stringify({ error: `line ${number}: ${error.message}` }) + "\n");
      continue;
    }
    try {
      if (request.sleep !== undefined) {
        await new Promise((resolve) => setTimeout(resolve, Number(request.sleep) * 1000));
        continue;
      }
      let result;
      if (request.list) {
        result = await client.listTools();
      } else if (typeof request.call === "string") {
        result = await client.callTool({ name: request.call, arguments: substitute(request.args || {}, values) });
      } else {
        throw new Error(`line ${number}: expected list, call or sleep`);
      }
      values[number] = valueOf(result);
      process.stdout.write(JSON.stringify(result) + "\n");
    } catch (error) {
      process.stdout.write(JSON.stringify({ error: error.message }) + "\n");
    }
  }
  await client.close();
}

main().catch((error) => {
  process.stderr.write(`mcp-call: ${error.stack || error.message}\n`);
  process.exit(1);
});
