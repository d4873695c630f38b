// bench-deps: pelmora_codec
// The request-path overhead around the encoders: classifying the calls and
// walking the tool outputs of a long conversation, copying a body for the
// transform, and the exactness test on a long latest turn.
#include <benchmark/benchmark.h>

#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"

namespace codec = brindlecoast::standalone::codec;
using brindlecoast::core::Json;

namespace {

// A Responses body of `turns` tool calls with their outputs of about 2 KB;
// every fourth call reads a source file, every tenth is protected.
Json conversation(int turns) {
  std::string output;
  while (output.size() < 2048) output += "2024-06-01T12:00:00Z INFO request served path=/api/items status=200\n";
  Json items = Json::array();
  items.as_array().push_back(Json::object({{"role", "user"}, {"content", "please fix the failing test"}}));
  for (int i = 0; i < turns; ++i) {
    std::string id = "call_" + std::to_string(i);
    std::string arguments = i % 4 == 0 ? R"({"command":"cd repo && cat src/module_)" + std::to_string(i) + R"(.py"})"
                                       : R"({"command":"grep -rn needle src/ --include=*.py","timeout":30})";
    std::string name = i % 10 == 0 ? "mcp__pelmora__decode_evidence" : "shell";
    items.as_array().push_back(Json::object(
        {{"type", "function_call"}, {"call_id", Json(id)}, {"name", Json(name)}, {"arguments", Json(arguments)}}));
    items.as_array().push_back(
        Json::object({{"type", "function_call_output"}, {"call_id", Json(id)}, {"output", Json(output)}}));
  }
  return Json::object({{"model", "m"}, {"input", std::move(items)}});
}

void BM_TextSlotsWalk(benchmark::State& state) {
  Json body = conversation(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t n = 0;
    codec::TextSlots slots = codec::text_slots(body);
    while (auto slot = slots.next()) n += slot->text().size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TextSlotsWalk)->Arg(100)->Arg(1000);

void BM_TransformNoChange(benchmark::State& state) {
  const Json body = conversation(static_cast<int>(state.range(0)));
  codec::TransformOptions options;
  options.encoder = [](std::string_view text) { return codec::Encoded{std::string(text), std::nullopt}; };
  for (auto _ : state) {
    codec::TransformResult result = codec::transform(body, options);
    benchmark::DoNotOptimize(result.body);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TransformNoChange)->Arg(100)->Arg(1000);

void BM_RequiresVerbatim(benchmark::State& state) {
  std::string turn;
  while (turn.size() < 16384) turn += "Refactor the handler so that retries use exponential back-off; keep tests. ";
  const Json body = Json::object({{"instructions", "You are a coding agent."},
                                  {"messages", Json::array({Json::object({{"role", "user"}, {"content", turn}})})}});
  for (auto _ : state) benchmark::DoNotOptimize(codec::requires_verbatim(body));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(turn.size()));
}
BENCHMARK(BM_RequiresVerbatim);

}  // namespace
