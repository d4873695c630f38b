// bench-deps: pelmora_cold_history pelmora_relevance pelmora_prose pelmora_history_view pelmora_engine_port
// Cold history and what it stands on: BM25 scores over a megabyte of
// lines, the passage selection of 10,000 line units, and plan over a 2 MB
// conversation with eight excerpts (the router runs included), with the
// hostile shapes (a 1 MB line, 100,000 messages).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/cold_history.hpp"
#include "brindlecoast/service/optimizer/prose.hpp"
#include "brindlecoast/service/relevance.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
namespace ch = brindlecoast::service::cold_history;

// Line i of a tool output: distinct plain words, a query word now and then.
std::string line(unsigned i) {
  // The table must hold at least 16 entries, because line() picks from it with a four-bit index (0
  // to 15) and no bounds check.
  static const char* const words[] = {"amber", "basil", "cedar", "delta", "ember", "fable", "grove", "harbor",
                                      "ivory", "jasper", "kettle", "lantern", "meadow", "nectar", "orchid", "pebble"};
  std::string out;
  // The unsigned product wraps, which scatters neighbouring values of i, and each of its seven
  // lowest hex digits then picks one word. For i = 1 the product is 0x9E3779B1, read from the low
  // end as 1, 11, 9, 7, 7, 3, 14: basil lantern jasper harbor harbor delta orchid. The same i
  // gives the same line on every run.
  for (unsigned v = i * 2654435761u, k = 0; k < 7; ++k, v >>= 4) (out += words[v & 15]) += ' ';
  if (i % 97 == 0) out += "zebra ";
  out += "path\n";
  return out;
}

// Line arguments lie 7919 apart, so a salt below that shifts the whole text onto other arguments.
// 7919 is not a multiple of 97, so "zebra" turns up once in every 97 consecutive lines; with salt
// 0 the first line has it.
std::string lines(std::size_t count, unsigned salt = 0) {
  std::string out;
  for (unsigned i = 0; i < count; ++i) out += line(i * 7919u + salt);
  return out;
}

void Scores(benchmark::State& state) {
  const std::string text = lines(20000);
  // These views point into text, so text has to stay alive and unmodified for as long as they are
  // scored.
  std::vector<std::string_view> documents;
  for (const auto& unit : brindlecoast::service::optimizer::prose::units(text)) {
    documents.push_back(std::string_view(text).substr(unit.begin, unit.end - unit.begin));
  }
  // Fixes the document count at 10,000: extra units are dropped, and a shorter list would be
  // filled up with empty views.
  documents.resize(10000);
  std::size_t bytes = 0;
  // Summed after the resize, so the throughput covers just the documents that are scored.
  for (std::string_view d : documents) bytes += d.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(brindlecoast::service::relevance::scores("which line mentions zebra and cedar?", documents));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(Scores)->Unit(benchmark::kMillisecond);

void Select10000Units(benchmark::State& state) {
  const std::string text = lines(10000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(brindlecoast::service::optimizer::prose::select(text, "zebra cedar", 2000, true));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Select10000Units)->Unit(benchmark::kMillisecond);

Json user(const std::string& text) { return Json::object({{"role", Json("user")}, {"content", Json(text)}}); }

// `results` tool results of about `bytes` each before three human turns.
Json conversation(std::size_t results, std::size_t bytes) {
  JsonArray list{user("collect notes")};
  for (std::size_t i = 0; i < results; ++i) {
    const std::string id = "t" + std::to_string(i);
    // The call comes before its result and both carry the same id, which is what pairs them.
    list.push_back(Json::object({{"role", Json("assistant")},
                                 {"content", Json::array({Json::object({{"type", Json("tool_use")},
                                                                        {"id", Json(id)},
                                                                        {"name", Json("Bash")},
                                                                        {"input", Json::object()}})})}}));
    // A tool result travels under the "user" role, told apart from a human turn by its content
    // block. For 64 KB, bytes / 48 gives 1365 lines; the salt i * 13 keeps each result's text
    // different from the others.
    list.push_back(Json::object({{"role", Json("user")},
                                 {"content", Json::array({Json::object({{"type", Json("tool_result")},
                                                                        {"tool_use_id", Json(id)},
                                                                        {"content", Json(lines(bytes / 48, i * 13u))}})})}}));
  }
  list.push_back(user("next"));
  list.push_back(user("go on"));
  // The closing question names "zebra", the word planted in the tool results, so the older outputs
  // hold lines that match it.
  list.push_back(user("which note mentions zebra?"));
  return Json::object({{"messages", Json(std::move(list))}});
}

void PlanTwoMegabytes(benchmark::State& state) {
  // Makes 68 messages: the opening turn, 32 call and result pairs, and three closing turns.
  const Json body = conversation(32, 64 * 1024);
  std::size_t planned = 0;
  for (auto _ : state) {
    const auto entries = ch::plan(body);
    planned = entries.size();
    benchmark::DoNotOptimize(entries);
  }
  state.counters["excerpts"] = static_cast<double>(planned);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 32 * 64 * 1024));
}
BENCHMARK(PlanTwoMegabytes)->Unit(benchmark::kMillisecond);

void PlanLinear(benchmark::State& state) {
  // Outputs that all fail the cheap tests: the walk alone, per message.
  JsonArray list;
  for (std::int64_t i = 0; i < state.range(0); ++i) list.push_back(user("turn " + std::to_string(i)));
  const Json body = Json::object({{"messages", Json(std::move(list))}});
  for (auto _ : state) benchmark::DoNotOptimize(ch::plan(body));
  // Gives Complexity() the message count to fit the times against; it needs more than one size,
  // hence the two Args.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(PlanLinear)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

void SelectOneMegabyteLine(benchmark::State& state) {
  // The second line is 1,048,576 characters with no space or line feed to split at, and the query
  // word does not occur in it.
  std::string text = "head\n" + std::string(1 << 20, 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(brindlecoast::service::optimizer::prose::select(text, "zebra", 2000, true));
  }
}
BENCHMARK(SelectOneMegabyteLine)->Unit(benchmark::kMillisecond);

}  // namespace
