// bench-deps: pelmora_compaction
// The compaction summary of a 1 MB stretch of 2,000 tool results, in both
// request shapes: reading the stretch, gathering, and fitting the message to
// its budget (up to 15 assemblies).
#include <benchmark/benchmark.h>

#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/compaction.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
namespace compaction = brindlecoast::service::compaction;

// About 500 characters of output, in lines, varying with `i`.
std::string output(int i) {
  // The size is tested before each line, so the text ends on a whole line and runs slightly past
  // 480. For i = 0, nine lines give 470 characters and a tenth brings it to 523. Every 23rd result
  // has an error as its third line, 87 of the 2,000.
  std::string out;
  for (int line = 0; out.size() < 480; ++line) {
    out += "src/module_" + std::to_string(i % 97) + "/file_" + std::to_string(line) + ".cc:" + std::to_string(i + line) +
           ": " + (i % 23 == 0 && line == 2 ? "error: expected ';'" : "ok, nothing to report here") + "\n";
  }
  return out;
}

// Both shapes carry the same conversation: 2,000 calls, 2,000 results and 40 pairs of user and
// assistant text, 4,080 items in all. The shared id ties each result to its call.
JsonArray stretch(bool messages) {
  JsonArray items;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = "call_" + std::to_string(i);
    // Read paths recur while commands do not: calls 0 and 485 both read src/module_0/file.cc, so
    // the summary meets repeated files.
    Json args = i % 5 == 0 ? Json::object({{"file_path", "src/module_" + std::to_string(i % 97) + "/file.cc"}})
                           : Json::object({{"command", "make -C build target_" + std::to_string(i)}});
    const std::string name = i % 5 == 0 ? "Read" : "Bash";
    if (i % 50 == 0) {
      const std::string said = "Please look at target " + std::to_string(i) + " next and make sure the tests pass.";
      items.push_back(messages ? Json::object({{"role", "user"}, {"content", said}})
                               : Json::object({{"type", "message"}, {"role", "user"}, {"content", said}}));
      const std::string note = "Working on target " + std::to_string(i) + " now.";
      items.push_back(messages ? Json::object({{"role", "assistant"}, {"content", note}})
                               : Json::object({{"type", "message"}, {"role", "assistant"}, {"content", note}}));
    }
    if (messages) {
      items.push_back(Json::object(
          {{"role", "assistant"},
           {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", args}})})}}));
      items.push_back(Json::object(
          {{"role", "user"},
           {"content", Json::array({Json::object({{"type", "tool_result"}, {"tool_use_id", id}, {"content", output(i)}})})}}));
    } else {
      // This shape carries the arguments as a JSON string, not a nested object, and names the
      // shell tool exec_command; Read keeps its name.
      items.push_back(Json::object({{"type", "function_call"}, {"call_id", id}, {"name", name == "Bash" ? "exec_command" : name},
                                    {"arguments", brindlecoast::core::dumps(args)}}));
      items.push_back(Json::object({{"type", "function_call_output"}, {"call_id", id}, {"output", output(i)}}));
    }
  }
  return items;
}

void BM_Summarize(benchmark::State& state) {
  const bool messages = state.range(0) == 0;
  const JsonArray items = stretch(messages);
  // Measured once before timing, as the size of the whole array dumped to JSON, so the rate
  // includes keys and punctuation and not just tool output. The two shapes therefore have
  // different byte totals for the same conversation.
  const std::int64_t bytes = static_cast<std::int64_t>(brindlecoast::core::dumps(Json(items)).size());
  for (auto _ : state) {
    compaction::Summary summary = compaction::summarize(items, messages ? "messages" : "input", 1,
                                                        static_cast<std::int64_t>(items.size()));
    benchmark::DoNotOptimize(summary);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetLabel(messages ? "messages" : "input");
}
// Argument 0 runs the messages shape and 1 the input shape; the label set in the benchmark tells
// them apart in the results.
BENCHMARK(BM_Summarize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
