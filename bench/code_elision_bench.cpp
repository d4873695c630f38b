// bench-deps: pelmora_code_elision
// Code elision on real sources of about 200 KB and 2 MB: the Python pass
// (two parses), the brace pass against one bare tree-sitter parse of the same
// text, recovery and gutters, and language inference on the path-less
// outputs it mostly meets (logs, JSON).
//
// Sources: the Python of bench/data/python; the JavaScript of the pinned
// grammars (third_party/tree-sitter, installed by scripts/install-deps.sh),
// which also serves TypeScript and TSX (it parses there without an error);
// the committed Go and Rust test sources, repeated.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"

namespace {

namespace code_elision = brindlecoast::service::optimizer::code_elision;
namespace fs = std::filesystem;
using brindlecoast::core::Json;

using grammars_tree = brindlecoast::service::optimizer::grammars::TreePtr;

constexpr std::size_t kSmall = 200'000;
// Must stay ten times kSmall, because text_of makes the large text from ten copies of the small
// one.
constexpr std::size_t kLarge = 2'000'000;

// Whole files of `folder` with `suffix` (recursively, in path order),
// concatenated (and repeated) until `size` bytes; a file ends with a line
// feed.
std::string sources(const fs::path& folder, const std::string& suffix, std::size_t size) {
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    // Compares the end of the file name and not just its extension, so a whole name such as
    // grammar.js also works as the suffix.
    if (e.is_regular_file() && e.path().filename().string().ends_with(suffix)) paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  std::string out;
  // Without a match the result is an empty string, not an endless loop; text_of reports that case.
  while (out.size() < size && !paths.empty()) {
    for (const fs::path& p : paths) {
      std::string text = bench_support::read_file(p);
      // Keeps the last line of one file from running into the first line of the next, and gives
      // numbered the final line feed it relies on.
      if (!text.empty() && text.back() != '\n') text += '\n';
      out += text;
      // Stops only after a whole file, so the result can be longer than asked for. Files of
      // 150,000 and 90,000 bytes with a size of 200,000 give 240,000.
      if (out.size() >= size) break;
    }
  }
  return out;
}

fs::path fixtures() { return bench_support::source_root() / "tests/brindlecoast/service/optimizer/code_elision/corpus"; }

// Returns the benchmark text for a language, built on first use and cached by language and size,
// so the setup cost falls outside the timed loops of the callers.
const std::string& text_of(const std::string& language, std::size_t size) {
  static std::map<std::pair<std::string, std::size_t>, std::string> cache;
  auto& text = cache[{language, size}];
  if (!text.empty()) return text;
  // The large text is the small one ten times, so the two differ in size
  // alone.
  if (size == kLarge) {
    // The recursive call adds another entry to the cache while text still refers to this one. That
    // works because std::map keeps references valid on insertion; a container that moves its
    // elements would break it.
    const std::string& small = text_of(language, kSmall);
    for (int i = 0; i < 10; ++i) text += small;
    return text;
  }
  if (language == "python") {
    text = sources(bench_support::data_dir("python"), ".py", size);
  } else if (language == "javascript" || language == "typescript" || language == "tsx") {
    text = sources(bench_support::source_root() / "third_party/tree-sitter/node_modules", "grammar.js", size);
  } else {
    // Every name not handled above, other than go, gets the Rust sources, so a new language needs
    // a branch of its own.
    text = sources(fixtures(), language == "go" ? ".go" : ".rs", size);
  }
  // Ends the whole run, since a benchmark over an empty text would print figures that mean
  // nothing.
  if (text.empty()) {
    std::fprintf(stderr, "benchmark: no %s sources (run scripts/install-deps.sh from the source tree)\n",
                 language.c_str());
    std::exit(2);
  }
  return text;
}

// Puts a right-aligned line number and a tab before each line: "a" and "b" on two lines become "
// 1", tab, "a" and "     2", tab, "b". The text must end with a line feed, as sources ensures.
// Without one, find returns npos, adding one wraps to 0, and the position would go back to the
// start.
std::string numbered(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  int n = 1;
  // Room for the ten digits of the largest int, the tab and the terminating zero.
  char gutter[16];
  for (std::size_t at = 0; at < text.size();) {
    // One past the line feed, so the feed is copied along with its line and an empty line still
    // gets a number.
    const std::size_t end = text.find('\n', at) + 1;
    std::snprintf(gutter, sizeof gutter, "%6d\t", n++);
    out += gutter;
    out.append(text, at, end - at);
    at = end;
  }
  return out;
}

void BM_ElidePython(benchmark::State& state) {
  const std::string& text = text_of("python", static_cast<std::size_t>(state.range(0)));
  std::size_t bodies = 0;
  for (auto _ : state) {
    const code_elision::Elided e = code_elision::elide(text, {}, "python", 12);
    // Taken from the last pass; the text is the same each time, so it describes one elision. The
    // result is destroyed inside the loop, and freeing it is part of the measured time.
    bodies = e.table.size();
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bodies"] = static_cast<double>(bodies);
}

void BM_ElidePythonNumbered(benchmark::State& state) {
  const std::string text = numbered(text_of("python", kSmall));
  for (auto _ : state) benchmark::DoNotOptimize(code_elision::elide(text, {}, "python", 12));
  // Counts the gutters as input, so the rate is per byte of numbered text and not per byte of
  // Python.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// One elision of a brace-language text, and one bare parse of it (the
// parser reused, as elision reuses its thread's parser).
void brace(benchmark::State& state, const std::string& language, bool bare) {
  // Both modes take the same cached text, which makes the elision and bare parse figures for a
  // language directly comparable.
  const std::string& text = text_of(language, static_cast<std::size_t>(state.range(0)));
  TSParser* parser = code_elision::ts_parser(language);
  std::size_t bodies = 0;
  for (auto _ : state) {
    if (bare) {
      // The null argument means no earlier tree is given, so every pass is a full parse and not an
      // incremental one. The tree goes out of scope on each pass, inside the timing.
      grammars_tree tree(ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size())));
      benchmark::DoNotOptimize(tree.get());
    } else {
      const code_elision::Elided e = code_elision::elide(text, {}, language, 12, 0.5);
      bodies = e.table.size();
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // A bare parse elides nothing, so it reports no counter instead of a misleading zero.
  if (!bare) state.counters["bodies"] = static_cast<double>(bodies);
}

void BM_ElideBraces(benchmark::State& state, const char* language) { brace(state, language, false); }
void BM_BareParse(benchmark::State& state, const char* language) { brace(state, language, true); }

void BM_Recover(benchmark::State& state) {
  const std::string text = numbered(text_of("python", kSmall));
  // Elided once before the loop, so only recovery is timed. The 4 differs from the 12 in the
  // elision benchmarks, so the two bodies counters need not agree.
  const code_elision::Elided e = code_elision::elide(text, {}, "python", 4);
  for (auto _ : state) benchmark::DoNotOptimize(code_elision::recover(e.skeleton, e.table));
  // Measured in bytes of the full numbered text, which is larger than the skeleton that recover is
  // given.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bodies"] = static_cast<double>(e.table.size());
}

void BM_SplitGutter(benchmark::State& state) {
  const std::string text = numbered(text_of("python", kSmall));
  for (auto _ : state) benchmark::DoNotOptimize(code_elision::split_gutter(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ApplyGutter(benchmark::State& state) {
  // Starts from the text without numbers, since adding the gutter is the step being timed.
  const code_elision::Elided e = code_elision::elide(text_of("python", kSmall), {}, "python", 4);
  for (auto _ : state) benchmark::DoNotOptimize(code_elision::apply_gutter(e.skeleton, 1, &e.table, 6));
  // Counts skeleton bytes, the input of this step. BM_Recover and BM_SplitGutter count the full
  // numbered text, so their rates are on another scale.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e.skeleton.size()));
}

// Inference with every language enabled, on outputs that name no file.
void infer(benchmark::State& state, const std::string& text) {
  // Built before the loop, so only the inference itself is timed.
  const Json every = Json::object({{".py", "python"}, {".js", "javascript"}, {".ts", "typescript"},
                                   {".tsx", "tsx"}, {".go", "go"}, {".rs", "rust"}});
  for (auto _ : state) benchmark::DoNotOptimize(code_elision::infer_language(text, every));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Appends whole copies and doesn't cut, so the result may exceed size by up to one sample less a
// byte. The sample must not be empty.
std::string repeated(const std::string& sample, std::size_t size) {
  std::string out;
  while (out.size() < size) out += sample;
  return out;
}

void BM_InferLog(benchmark::State& state) {
  infer(state, repeated(bench_support::read_sample(bench_support::data_dir("tool_outputs") / "build_log.txt"), kSmall));
}

void BM_InferJson(benchmark::State& state) {
  // Parsing and writing the value again with an indent gives many short lines whatever the layout
  // of the file. The length follows from the document and is not brought to kSmall.
  const Json value = brindlecoast::core::strict_loads(
      bench_support::read_sample(bench_support::data_dir("json") / "issues.json"));
  infer(state, brindlecoast::core::dumps(value, brindlecoast::core::DumpOptions{.indent = 2}));
}

// The counterpart to the log and JSON cases: here the text really is in one of the enabled
// languages.
void BM_InferSource(benchmark::State& state) { infer(state, text_of("go", kSmall)); }

// What the passes are measured against: the Python parse (with the tree,
// and recognising alone, as the skeleton check does) and the tree-sitter
// parse as elision runs it (within its work budget, stopping at an error).
void BM_PyParse(benchmark::State& state) {
  const std::string& text = text_of("python", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(brindlecoast::service::optimizer::pyast::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_PyRecognise(benchmark::State& state) {
  // The same texts as BM_PyParse, so the gap between the two is what building the tree costs.
  const std::string& text = text_of("python", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) brindlecoast::service::optimizer::pyast::recognise(text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_BudgetedParse(benchmark::State& state, const char* language) {
  const std::string& text = text_of(language, static_cast<std::size_t>(state.range(0)));
  TSParser* parser = code_elision::ts_parser(language);
  // Same text and parser lookup as BM_BareParse, so for JavaScript the two show what the budget
  // and the stop at an error change.
  for (auto _ : state) benchmark::DoNotOptimize(brindlecoast::service::optimizer::grammars::parse(parser, text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

// The Arg values arrive as state.range(0) and select the text size. Benchmarks registered without
// Arg have their input fixed in the function and must not read a range.
BENCHMARK(BM_ElidePython)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ElidePythonNumbered)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ElideBraces, javascript, "javascript")->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareParse, javascript, "javascript")->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BudgetedParse, javascript, "javascript")->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ElideBraces, typescript, "typescript")->Arg(kSmall)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareParse, typescript, "typescript")->Arg(kSmall)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ElideBraces, tsx, "tsx")->Arg(kSmall)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareParse, tsx, "tsx")->Arg(kSmall)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ElideBraces, go, "go")->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareParse, go, "go")->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ElideBraces, rust, "rust")->Arg(kSmall)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareParse, rust, "rust")->Arg(kSmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recover)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitGutter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyGutter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InferLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InferJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InferSource)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PyParse)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PyRecognise)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
