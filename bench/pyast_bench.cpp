// bench-deps: pelmora_pyast
// The Python parser on CPython's own sources (bench/data/python/), on JSON
// and logs (which language detection parses too), at two sizes to show it
// linear, and on the inputs that stress a parser: deep nesting, 200
// brackets, nested f-strings, a 1 MB line; and the statements whose header
// the parser reads twice, from 256 KB to 2 MB, to show that stays linear.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "brindlecoast/service/optimizer/pyast.hpp"

namespace {

namespace pyast = brindlecoast::service::optimizer::pyast;
namespace fs = std::filesystem;

std::vector<std::string> read_folder(const std::string& folder, const std::string& extension) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(bench_support::data_dir(folder))) {
    if (entry.path().extension() == extension) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> texts;
  for (const fs::path& p : paths) texts.push_back(bench_support::read_sample(p));
  return texts;
}

const std::vector<std::string>& python_sources() {
  static const std::vector<std::string> texts = read_folder("python", ".py");
  return texts;
}

// The corpus repeated to about `bytes`, cut at a file boundary.
std::string python_of_size(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    for (const std::string& s : python_sources()) {
      out += s;
      if (out.size() >= bytes) break;
    }
  }
  return out;
}

template <typename Fn>
void run_over(benchmark::State& state, const std::vector<std::string>& texts, Fn&& fn) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& t : texts) {
      fn(t);
      bytes += t.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void recognise_any(const std::string& t) {
  try {
    pyast::recognise(t);
  } catch (const brindlecoast::core::Error&) {
  }
}

void parse_any(const std::string& t) {
  try {
    benchmark::DoNotOptimize(pyast::parse(t));
  } catch (const brindlecoast::core::Error&) {
  }
}

void BM_RecogniseStdlib(benchmark::State& state) { run_over(state, python_sources(), recognise_any); }
void BM_ParseStdlib(benchmark::State& state) { run_over(state, python_sources(), parse_any); }

void BM_RecogniseJson(benchmark::State& state) {
  static const std::vector<std::string> texts = read_folder("json", ".json");
  run_over(state, texts, recognise_any);
}

void BM_RecogniseLogs(benchmark::State& state) {
  static const std::vector<std::string> texts = read_folder("encoders", ".log");
  run_over(state, texts, recognise_any);
}

// Linear time: compare the 200 KB and 2 MB rows.
void BM_ParseSized(benchmark::State& state) {
  const std::vector<std::string> texts{python_of_size(static_cast<std::size_t>(state.range(0)) * 1024)};
  run_over(state, texts, parse_any);
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

void BM_Pathological(benchmark::State& state) {
  static const std::vector<std::string> inputs = {
      repeat("-", 2993) + "x\n",                                        // deepest accepted nesting
      repeat("-", 100000) + "x\n",                                      // far too deep
      repeat("(", 200) + "1" + repeat(")", 200) + "\n",                 // 200 brackets
      repeat("f'{", 66) + "x" + repeat("}'", 66) + "\n",                // nested f-strings
      "x = [" + repeat("1, ", 1 << 18) + "1]\n",                        // a 1 MB line
      "x = " + repeat("lambda a=", 990) + "1" + repeat(": 1", 990) + "\n",  // lambda defaults
  };
  const std::string& input = inputs[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) parse_any(input);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// Statements the parser tries one way and reads again another: `match` that
// turns out to be a name, a bracketed `with` header that is one expression,
// comprehension conditions that end an unfinished conditional expression,
// and one long `match` subject that fails at its end. Each input is its
// shape repeated to range(1) KB (the last one a single statement).
void BM_Reread(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(1)) * 1024;
  const std::string nested = repeat("(", 100) + "a, b" + repeat(")", 100);
  std::string input;
  switch (state.range(0)) {
    case 0:
      while (input.size() < bytes) input += "match" + nested + "\n";
      break;
    case 1:
      while (input.size() < bytes) input += "with " + nested + " as c:\n  pass\n";
      break;
    case 2:
      while (input.size() < bytes) input += repeat("[x for x in y if ", 100) + "z" + repeat("]", 100) + "\n";
      break;
    default:
      input = "match " + repeat("a, ", static_cast<int>(bytes / 3)) + "b +\n";
      break;
  }
  for (auto _ : state) parse_any(input);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

BENCHMARK(BM_RecogniseStdlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseStdlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecogniseJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecogniseLogs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSized)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pathological)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reread)->ArgsProduct({{0, 1, 2, 3}, {256, 512, 1024, 2048}})->Unit(benchmark::kMillisecond);

}  // namespace
