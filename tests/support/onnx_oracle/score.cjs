// The tests' reference runtime: runs an ONNX model with onnxruntime-node
// (CPU only) and prints every output, so a test can compare our evaluator's
// results with it.
//
//   node score.cjs MODEL.onnx < {"NAME": {"dims": [...], "data": [...]}, ...}
//
// prints {"outputs": [{"name", "dims", "data"}, ...]} in the model's output
// order, or {"error": MESSAGE} when the runtime refuses the model or the run
// (exit status 1).
"use strict";
const fs = require("fs");
const ort = require("onnxruntime-node");

async function main() {
  const model = fs.readFileSync(process.argv[2]);
  const request = JSON.parse(fs.readFileSync(0, "utf8"));
  const session = await ort.InferenceSession.create(model, {
    executionProviders: ["cpu"],
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
    enableMemPattern: false,
  });
  const feeds = {};
  for (const [name, value] of Object.entries(request)) {
    feeds[name] = new ort.Tensor("float32", Float32Array.from(value.data), value.dims);
  }
  const results = await session.run(feeds);
  const outputs = session.outputNames.map((name) => ({
    name,
    dims: Array.from(results[name].dims),
    data: Array.from(results[name].data),
  }));
  process.stdout.write(JSON.stringify({ outputs }) + "\n");
}

main().catch((error) => {
  process.stdout.write(JSON.stringify({ error: String(error && error.message ? error.message : error) }) + "\n");
  process.exit(1);
});
