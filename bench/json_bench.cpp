// bench-deps: pelmora_core
// Strict reading and wire writing of real JSON texts (bench/data/json/), as
// they come and scaled to about 1 MB by repeating their records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "bench_support.hpp"

namespace core = brindlecoast::core;
namespace fs = std::filesystem;

namespace {

// Repeats the records of a document (the items of a top-level array, or the
// whole object) until its wire form reaches `bytes`.
std::string scaled(const std::string& text, std::size_t bytes) {
  const core::Json doc = core::strict_loads(text);
  // A top-level object becomes the single item of the list, so the result is an array whatever
  // shape the input had.
  core::JsonArray items;
  if (doc.is_array()) {
    items = doc.as_array();
  } else {
    items.push_back(doc);
  }
  // One round of items is measured once, brackets included, and the loop adds that figure instead
  // of dumping again: a unit of 60,000 bytes gives 18 rounds for 1,048,576. An empty array still
  // dumps to the two bytes [], so unit is not zero and the loop ends.
  const std::size_t unit = core::dumps(core::Json(items)).size();
  core::JsonArray out;
  for (std::size_t size = 0; size < bytes; size += unit) out.insert(out.end(), items.begin(), items.end());
  return core::dumps(core::Json(std::move(out)));
}

void strict_loads(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(core::strict_loads(text));
  // Counts input bytes, so the reported rate is text read per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void loads(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(core::loads(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void dumps(benchmark::State& state, const std::string& text) {
  // Parsed before the loop, so that writing alone is timed.
  const core::Json value = core::strict_loads(text);
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = core::dumps(value);
    // Each pass writes the same value, so the last length times the iterations gives the bytes
    // written, which may differ from the length of the input text.
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void dumps_indented_ascii(benchmark::State& state, const std::string& text) {
  const core::Json value = core::strict_loads(text);
  core::DumpOptions options;
  options.indent = 2;
  options.key_separator = ": ";
  options.ensure_ascii = true;
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = core::dumps(value, options);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The initializer runs during static initialization, which registers the benchmarks before main
// starts; the value itself carries nothing.
const bool registered = [] {
  const fs::path dir = bench_support::data_dir("json");
  std::vector<std::pair<std::string, std::string>> texts;
  for (const char* name : {"config", "registry", "issues", "request"}) {
    const std::string text = bench_support::read_file(dir / (std::string(name) + ".json"));
    texts.emplace_back(name, text);
    // Texts of 50,000 bytes or fewer run as they come, without a scaled twin.
    if (text.size() > 50000) texts.emplace_back(std::string(name) + "_1mb", scaled(text, 1 << 20));
  }
  for (const auto& [name, text] : texts) {
    // The texts vector dies with this lambda, long before the benchmarks run; RegisterBenchmark
    // keeps its own copy of the extra argument.
    benchmark::RegisterBenchmark(("StrictLoads/" + name).c_str(), strict_loads, text);
    benchmark::RegisterBenchmark(("Dumps/" + name).c_str(), dumps, text);
    benchmark::RegisterBenchmark(("Loads/" + name).c_str(), loads, text);
    benchmark::RegisterBenchmark(("DumpsIndentedAscii/" + name).c_str(), dumps_indented_ascii, text);
  }
  return true;
}();

}  // namespace
