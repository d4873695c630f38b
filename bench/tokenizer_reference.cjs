// Measures the reference o200k_base encoder (npm tiktoken, pinned in
// third_party/tiktoken) on the texts of a folder, as bench/tokenizer_compare.sh
// uses it: one thread, each text encoded repeatedly for about a second.
// Prints one JSON object: {name: {"bytes", "tokens", "mb_per_s"}}.
//
//   node bench/tokenizer_reference.cjs <folder> [name-regex]
"use strict";
const fs = require("fs");
const path = require("path");
const { get_encoding } = require(path.resolve(__dirname, "../third_party/tiktoken/node_modules/tiktoken"));

const folder = process.argv[2];
const only = new RegExp(process.argv[3] || ".");
const enc = get_encoding("o200k_base");
const out = {};
for (const file of fs.readdirSync(folder).sort()) {
  const name = file.replace(/\.txt$/, "");
  if (!only.test(name)) continue;
  const bytes = fs.readFileSync(path.join(folder, file));
  const text = bytes.toString("utf8");
  let tokens = enc.encode(text, [], []).length;  // warm-up
  let iterations = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < 1.0 || iterations < 3) {
    tokens = enc.encode(text, [], []).length;
    ++iterations;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  out[name] = { bytes: bytes.length, tokens, mb_per_s: (bytes.length * iterations) / elapsed / 1e6 };
}
enc.free();
process.stdout.write(JSON.stringify(out) + "\n");
