// Turns the request bodies the fake provider kept (NNNN.body and NNNN.json,
// see tests/support/fake_provider/fake_provider.hpp) into one conversation of
// the agent corpus:
//   node agent-traffic-normalize.cjs RAW_DIR OUT_DIR FROM=TO...
// Each FROM (an absolute path of the recording machine) becomes TO, and so
// does the folder name Claude Code makes of it (every character but letters
// and digits a "-"). Ids that differ from run to run become numbered neutral
// ids of the same shape, in order of first appearance: UUIDs, 64-digit
// hexadecimal device ids, opencode's session, message and tool-output ids and
// Codex's output chunk ids (numbered over each request's headers, then its
// body); today's date becomes 2026-01-15 and Codex's turn
// start time a fixed one. Requests without a body (Claude Code's HEAD probe)
// are left out, and so is a side request (one offering no tools) of 1 KB or
// more whose normalized body is the same as an earlier one.
//
// OUT_DIR gets NNN.json.gz, the normalized bodies in arrival order, each
// gzip-compressed (the bodies repeat the clients' long instructions and tool
// lists in every request: a ten-turn conversation is megabytes of JSON), and
// requests.json: [{"body": "NNN.json.gz", "method", "target", "tools": bool,
// "headers": [[name, value]...]}...], one request a line, without Host and
// Content-Length (the body's length changed).
'use strict';
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

const [rawDir, outDir, ...pairs] = process.argv.slice(2);
if (!rawDir || !outDir) {
  console.error('usage: agent-traffic-normalize.cjs RAW_DIR OUT_DIR FROM=TO...');
  process.exit(2);
}

const mangle = (p) => p.replace(/[^A-Za-z0-9]/g, '-');
const literal = [];
for (const pair of pairs) {
  const at = pair.indexOf('=');
  const from = pair.slice(0, at);
  const to = pair.slice(at + 1);
  literal.push([from, to], [mangle(from), mangle(to)]);
}
// Longer first: a workspace inside the run folder is replaced before the run.
literal.sort((a, b) => b[0].length - a[0].length);

const pad = (n, width) => String(n).padStart(width, '0');
const hex = (n, width) => n.toString(16).padStart(width, '0');
const mappings = new Map();
const numbered = (kind, seen, make) => {
  if (!mappings.has(kind)) mappings.set(kind, new Map());
  const map = mappings.get(kind);
  if (!map.has(seen)) map.set(seen, make(map.size + 1));
  return map.get(seen);
};

const today = new Date();
const weekday = today.toLocaleDateString('en-US', { weekday: 'short', timeZone: 'UTC' });
const month = today.toLocaleDateString('en-US', { month: 'short', timeZone: 'UTC' });
const day = pad(today.getUTCDate(), 2);
const year = String(today.getUTCFullYear());
const iso = `${year}-${pad(today.getUTCMonth() + 1, 2)}-${day}`;
const dates = [
  [iso, '2026-01-15'],
  [`${weekday} ${month} ${day} ${year}`, 'Thu Jan 15 2026'],
];

const rules = [
  [/[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}/g,
    (m) => numbered('uuid', m.toLowerCase(), (n) => `00000000-0000-4000-8000-${pad(n, 12)}`)],
  [/(?<![0-9a-f])[0-9a-f]{64}(?![0-9a-f])/g, (m) => numbered('device', m, (n) => pad(n, 64))],
  [/\b(ses|msg|prt|tool|call)_([0-9a-f]{12}[0-9A-Za-z]{14})\b/g,
    (m, kind) => numbered('opencode', m, (n) => `${kind}_${pad(n, 26)}`)],
  [/Chunk ID: [0-9a-f]{6}/g, (m) => numbered('chunk', m, (n) => `Chunk ID: ${hex(n, 6)}`)],
  [/(turn_started_at_unix_ms\\*":)\d+/g, (m, key) => `${key}1768435200000`],
];

const normalize = (text) => {
  for (const [from, to] of literal) text = text.split(from).join(to);
  for (const [from, to] of dates) text = text.split(from).join(to);
  for (const [pattern, replace] of rules) text = text.replace(pattern, replace);
  return text;
};

const names = fs.readdirSync(rawDir).filter((name) => /^\d+\.json$/.test(name)).sort();
fs.mkdirSync(outDir, { recursive: true });
const listing = [];
const sides = new Set();
for (const name of names) {
  const head = JSON.parse(fs.readFileSync(path.join(rawDir, name), 'utf8'));
  // One character per byte: the rules only touch ASCII, and every other byte
  // goes back out as it came.
  const raw = fs.readFileSync(path.join(rawDir, name.replace(/\.json$/, '.body')), 'latin1');
  if (raw.length === 0) continue;
  // The headers first: Codex sends the members of its client_metadata in a
  // new order each time, its x-codex-turn-metadata header in a fixed one, and
  // the ids are numbered in order of first appearance.
  const headers = head.headers
    .filter(([header]) => !/^(host|content-length)$/i.test(header))
    .map(([header, value]) => [header, normalize(value)]);
  const body = normalize(raw);
  let tools = false;
  try {
    const parsed = JSON.parse(body);
    tools = Array.isArray(parsed.tools) && parsed.tools.length > 0;
  } catch (error) {
    console.error(`agent-traffic-normalize: ${name} is no longer JSON after normalizing`);
    process.exit(1);
  }
  if (!tools && body.length >= 1024) {
    if (sides.has(body)) continue;
    sides.add(body);
  }
  const file = `${pad(listing.length + 1, 3)}.json.gz`;
  fs.writeFileSync(path.join(outDir, file), zlib.gzipSync(Buffer.from(body, 'latin1'), { level: 9 }));
  listing.push({ body: file, method: head.method, target: normalize(head.target), tools, headers });
}
fs.writeFileSync(path.join(outDir, 'requests.json'), '[\n' + listing.map((r) => JSON.stringify(r)).join(',\n') + '\n]\n');
