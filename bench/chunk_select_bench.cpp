// bench-deps: pelmora_chunk_select pelmora_codec
// Chunk hiding on large tool outputs: select (chunking, features, scoring,
// markers, the exactness check) with the codec's token counter, and the
// decision contexts of a long conversation.

#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "bench_support.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/chunk_select.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace {

namespace cs = brindlecoast::service::optimizer::chunk_select;
using brindlecoast::core::Json;

// Fits the codec's counter to the callback that select takes. BM_Savings reports its totals with
// it too, so the printed saving is in the same unit select worked with.
std::size_t tokens(std::string_view s) { return brindlecoast::standalone::codec::tokens(s); }

// Reads a file under tool_outputs on first use and serves it from memory afterwards. The library
// may call a benchmark function several times while it settles the iteration count, and only the
// first call touches the disk. The returned reference stays valid when other names are added,
// because std::map doesn't move its elements.
const std::string& sample(const std::string& name) {
  static std::map<std::string, std::string> cache;
  auto& text = cache[name];
  if (text.empty()) text = bench_support::read_sample(bench_support::data_dir("tool_outputs") / name);
  return text;
}

// The first `chars` code points of the sample, repeated as often as needed.
std::string sized(const std::string& name, std::size_t chars) {
  // Whole copies are appended until there are enough code points, then the surplus is cut. A
  // sample of 100,000 code points asked for 262,144 is copied three times and cut from 300,000.
  // The sample must not be empty, since the loop ends only by growing the text.
  const std::string& base = sample(name);
  std::string out;
  while (brindlecoast::core::text::length(out) < chars) out += base;
  return std::string(brindlecoast::core::text::slice(out, 0, chars));
}

// Shared body of the BM_Select benchmarks. The caller's text is built before the loop starts, so
// reading, repeating and cutting the sample stay out of the timing. A temporary is fine as the
// argument, because it lives until this call returns.
void run_select(benchmark::State& state, const std::string& text) {
  cs::Options options;
  // The same threshold and error setting as in BM_Savings. Change them together, or the times here
  // and the savings there describe different selections.
  options.tau = 0.6;
  options.keep_errors = true;
  std::size_t hidden = 0;
  for (auto _ : state) {
    const auto selected = cs::select(text, nullptr, tokens, options);
    // select may return nothing, which counts as zero here. The value is overwritten on each pass,
    // so the counter shows one selection and not a sum.
    hidden = selected ? selected->table.size() : 0;
    benchmark::DoNotOptimize(selected);
  }
  state.counters["runs"] = static_cast<double>(hidden);
  // The rate is in bytes even where the text was sized in code points, so a sample with multi-byte
  // characters processes more than 262,144 bytes a pass.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Cuts by bytes (204,800) and doesn't repeat the sample, unlike the benchmarks below, which go
// through sized and count code points.
void BM_SelectLog200KB(benchmark::State& state) { run_select(state, sample("build_log.txt").substr(0, 200 * 1024)); }
void BM_SelectTestLog262144Chars(benchmark::State& state) { run_select(state, sized("test_log.txt", 262144)); }
void BM_SelectGrep262144Chars(benchmark::State& state) { run_select(state, sized("grep_n.txt", 262144)); }
void BM_SelectJson262144Chars(benchmark::State& state) { run_select(state, sized("api_reply.json", 262144)); }
void BM_SelectLog2MB(benchmark::State& state) { run_select(state, sized("build_log.txt", 2 * 1024 * 1024)); }

// 2,000 tool outputs, each behind its own call, in the Messages form.
Json conversation(std::size_t outputs) {
  // Builds one opening user message and then two messages per output, so 2,000 outputs make 4,001
  // messages.
  brindlecoast::core::JsonArray messages;
  messages.push_back(Json::object({{"role", "user"}, {"content", "fix the failing parser_v2 tests in src/parse_rules.py"}}));
  for (std::size_t i = 0; i < outputs; ++i) {
    // The id ties the tool_use block to the tool_result in the next message. It is unique per
    // round, while the file names repeat every 50 rounds: rounds 7 and 57 both run
    // tests/test_7.py.
    const std::string id = "toolu_" + std::to_string(i);
    messages.push_back(Json::object(
        {{"role", "assistant"},
         {"content", Json::array({Json::object({{"type", "text"}, {"text", "Checking step " + std::to_string(i) + " of the run."}}),
                                  Json::object({{"type", "tool_use"},
                                                {"id", id},
                                                {"name", "Bash"},
                                                {"input", Json::object({{"command", "pytest tests/test_" + std::to_string(i % 50) + ".py -x"}})}})})}}));
    messages.push_back(Json::object(
        {{"role", "user"},
         {"content", Json::array({Json::object({{"type", "tool_result"},
                                                {"tool_use_id", id},
                                                {"content", "collected 12 items\ntests/test_" + std::to_string(i % 50) +
                                                                ".py ....F [100%]\nFAILED test_case_" + std::to_string(i) +
                                                                " - AssertionError: expected 3.5 got 4\n"}})})}}));
  }
  return Json::object({{"model", "m"}, {"messages", Json(std::move(messages))}});
}

// The conversation is built once outside the loop, so only the call to contexts is timed.
void BM_Contexts2000Outputs(benchmark::State& state) {
  const Json body = conversation(2000);
  for (auto _ : state) benchmark::DoNotOptimize(cs::contexts(body));
}

// Tokens of each sample before and after selection with the engine's
// defaults (threshold 0.6, at least 500 tokens saved, error chunks kept),
// under the rule: what offloading saves on that kind of output.
void BM_Savings(benchmark::State& state, const std::string& folder, const std::string& name) {
  // Reads the file directly, because sample looks only in tool_outputs and some of these files lie
  // in encoders.
  const std::string text = bench_support::read_sample(bench_support::data_dir(folder) / name);
  cs::Options options;
  options.tau = 0.6;
  options.keep_errors = true;
  std::size_t after = 0;
  for (auto _ : state) {
    const auto selected = cs::select(text, nullptr, tokens, options);
    // When nothing is selected the original text is counted, so tokens_after equals tokens_before
    // and the saving reads as zero.
    after = tokens(selected ? selected->wire : text);
  }
  state.counters["tokens_before"] = static_cast<double>(tokens(text));
  state.counters["tokens_after"] = static_cast<double>(after);
}

}  // namespace

// The token counters are the result here, and a second pass would only overwrite them with a count
// of the same text, so one iteration is enough.
BENCHMARK_CAPTURE(BM_Savings, build_log, "tool_outputs", "build_log.txt")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Savings, test_log, "tool_outputs", "test_log.txt")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Savings, grep_n, "tool_outputs", "grep_n.txt")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Savings, prose_pydoc, "tool_outputs", "prose_pydoc.txt")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Savings, api_reply, "tool_outputs", "api_reply.json")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Savings, compiler_log, "encoders", "compiler.log")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Savings, package_manager_log, "encoders", "package_manager.log")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Savings, test_runner_log, "encoders", "test_runner.log")->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK(BM_SelectLog200KB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectTestLog262144Chars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectGrep262144Chars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectJson262144Chars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectLog2MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Contexts2000Outputs)->Unit(benchmark::kMillisecond);
