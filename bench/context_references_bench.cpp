// bench-deps: pelmora_context_references pelmora_use_cases pelmora_codec
// Context references on the request path: the pass over agent bodies as the
// clients send them (few repeats: the cost of looking), over a body of near
// duplicates (the cost of writing envelopes), and decode's throughput over
// the envelopes it wrote; the savings breakdown and the output-savings
// measurement over a page of request rows.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent_bodies.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/context_references.hpp"
#include "brindlecoast/service/use_cases.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
namespace refs = brindlecoast::service::context_references;
namespace use_cases = brindlecoast::service::use_cases;

// Changes only the time budget and leaves the other options at their defaults. The apply
// benchmarks and the preparation for decode share it, so decode reads envelopes written under the
// same settings.
refs::ApplyOptions unhurried() {
  refs::ApplyOptions o;
  o.budget_ms = 50;
  return o;
}

void BM_ApplyAgentBody(benchmark::State& state, agent_bodies::Client client) {
  const Json body = agent_bodies::body(client, 200'000);
  const refs::ApplyOptions o = unhurried();
  for (auto _ : state) benchmark::DoNotOptimize(refs::apply(body, o));
  // Counts the size requested from the body generator, not the length of the serialized body.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200'000);
}
BENCHMARK_CAPTURE(BM_ApplyAgentBody, claude_code, agent_bodies::Client::claude_code)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApplyAgentBody, codex, agent_bodies::Client::codex)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApplyAgentBody, opencode, agent_bodies::Client::opencode)->Unit(benchmark::kMillisecond);

// Eight tool results of about 128 KiB (2,000 lines), each the first with one
// line changed: about 1 MiB in all, under the pass's total.
Json near_duplicates() {
  // Each line is 64 hex digits and a newline, and no two are alike, so what repeats is found
  // between results and not inside one.
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; ++i) lines.push_back(brindlecoast::core::sha256_hex(std::to_string(i)) + "\n");
  JsonArray messages{Json::object({{"role", "user"}, {"content", "rerun the tests"}})};
  for (int k = 0; k < 8; ++k) {
    std::string text;
    for (int i = 0; i < 1900; ++i) text += i == 100 * k + 7 ? std::string("changed line ") + std::to_string(k) + "\n" : lines[i];
    // Ties the tool call to its result in the next message, and differs for each pair.
    const std::string id = "toolu_" + std::to_string(k);
    messages.push_back(Json::object(
        {{"role", "assistant"},
         {"content", Json::array({Json::object({{"type", "tool_use"}, {"id", id}, {"name", "Bash"},
                                                {"input", Json::object({{"command", "make test"}})}})})}}));
    messages.push_back(Json::object(
        {{"role", "user"},
         {"content", Json::array({Json::object({{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}})})}}));
  }
  return Json::object({{"model", "m"}, {"messages", Json(std::move(messages))}});
}

void BM_ApplyNearDuplicates(benchmark::State& state) {
  const Json body = near_duplicates();
  const refs::ApplyOptions o = unhurried();
  std::size_t changes = 0;
  for (auto _ : state) {
    refs::ApplyResult result = refs::apply(body, o);
    // Overwritten on each pass, so the counter shows the changes of one pass and not a sum that
    // grows with the iterations.
    changes = result.changes.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["rewritten"] = static_cast<double>(changes);
}
BENCHMARK(BM_ApplyNearDuplicates)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const Json body = near_duplicates();
  // Encoded once, outside the timed loop. The dereference relies on the pass having produced a
  // body, and the copy is needed because the result is a temporary that ends with this statement.
  const Json wrapped = *refs::apply(body, unhurried()).body;
  // The size of the original body, so the throughput is in bytes restored and not in bytes of
  // envelopes read.
  const std::size_t bytes = brindlecoast::core::dumps(body).size();
  for (auto _ : state) benchmark::DoNotOptimize(refs::decode(wrapped));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// Makes the same rows on every call. The tag lists are JSON text held in a string, not arrays. The
// cycles of 5, 97 and 113 share no factor, so a combination comes back only after 54,805 rows, and
// a page of 10,000 has no two rows alike.
std::vector<Json> rows(std::size_t n) {
  const char* tags[] = {R"(["json_table","line_runs"])", R"(["output_shaping_v1:2","code_elision_v1"])",
                        R"(["output_shaping_control"])", R"(["read_stale_v1","search_groups","json_minify"])",
                        R"(["compaction_v1"])"};
  std::vector<Json> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(Json::object({{"transforms", tags[i % 5]},
                                {"local_saved_tokens", static_cast<std::int64_t>(i % 97)},
                                {"output_tokens", static_cast<std::int64_t>(50 + i % 113)}}));
  }
  return out;
}

void BM_Breakdown(benchmark::State& state) {
  const std::vector<Json> page = rows(10'000);
  for (auto _ : state) benchmark::DoNotOptimize(use_cases::breakdown(page));
}
BENCHMARK(BM_Breakdown)->Unit(benchmark::kMillisecond);

void BM_OutputSavings(benchmark::State& state) {
  // Each tag list falls on 2,000 of these rows, so the page has 2,000 tagged output_shaping_v1:2
  // and 2,000 tagged output_shaping_control, with output_tokens from 50 to 162.
  const std::vector<Json> page = rows(10'000);
  for (auto _ : state) benchmark::DoNotOptimize(use_cases::output_savings(page));
}
BENCHMARK(BM_OutputSavings)->Unit(benchmark::kMillisecond);

}  // namespace
