#!/usr/bin/env bash
# Our token estimate against the reference o200k_base encoder (npm tiktoken,
# pinned in third_party/tiktoken) on the same texts, one thread each, in one
# run. Prints MB/s of both, the ratio, and whether the token counts agree.
# The pathological inputs are measured for ours only: the reference merges a
# piece in quadratic time and gives up on a single piece of 1 MB.
#
#   bench/tokenizer_compare.sh [release-build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}

if [ ! -f third_party/tiktoken/node_modules/tiktoken/package.json ]; then
  (cd third_party/tiktoken && npm ci --silent --no-audit --no-fund --ignore-scripts >/dev/null)
fi
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" --target tokenizer_bench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
PELMORA_TOKENIZER_CORPUS_DUMP="$work/corpus" "$BUILD/bench/tokenizer_bench" \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$work/ours.json"
node bench/tokenizer_reference.cjs "$work/corpus" '^(code|log|json|prose)_' >"$work/reference.json"

node - "$work/ours.json" "$work/reference.json" <<'JS'
const fs = require("fs");
const ours = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const ref = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const rows = [];
for (const b of ours.benchmarks) {
  if (b.aggregate_name !== "median") continue;
  const name = b.run_name.replace(/^Tokens\//, "");
  const mb = b.bytes_per_second / 1e6;
  const r = ref[name];
  rows.push([name, b.bytes, b.tokens, mb.toFixed(1), r ? r.mb_per_s.toFixed(2) : "-",
             r ? (mb / r.mb_per_s).toFixed(1) + "x" : "-", r ? (r.tokens === b.tokens ? "yes" : "NO") : "-"]);
}
const head = ["text", "bytes", "tokens", "ours MB/s", "reference MB/s", "ratio", "same count"];
const width = head.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
const line = (r) => r.map((c, i) => String(c).padStart(width[i])).join("  ");
console.log(line(head));
for (const r of rows) console.log(line(r));
JS
