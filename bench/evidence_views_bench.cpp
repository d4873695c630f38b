// bench-deps: pelmora_evidence_views pelmora_table_view pelmora_history_view pelmora_learned_ranker pelmora_models pelmora_codec
// The evidence views at their limits on hostile text (2 MB of unbroken
// letters, runs of U+3000, base64 blobs), the ranker's features and scores
// over 2,048 passages, and training over 100,000 rows for 250 epochs.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/evidence_views.hpp"
#include "brindlecoast/service/optimizer/history_view.hpp"
#include "brindlecoast/service/optimizer/learned_ranker.hpp"
#include "brindlecoast/service/optimizer/models.hpp"
#include "brindlecoast/service/optimizer/table_view.hpp"
#include "brindlecoast/standalone/codec.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using brindlecoast::core::JsonObject;
namespace ev = brindlecoast::service::optimizer::evidence_views;
namespace hv = brindlecoast::service::optimizer::history_view;
namespace tv = brindlecoast::service::optimizer::table_view;
namespace lr = brindlecoast::service::optimizer::learned_ranker;
namespace models = brindlecoast::service::optimizer::models;

// The views' inputs are built at a quarter, half and the whole of their
// full size (the second argument, in quarters), so the figures show whether
// the cost grows linearly with the input.
const std::vector<std::int64_t> kQuarters = {1, 2, 4};

// Hostile fillers of about `bytes` bytes.
std::string letters(std::size_t bytes) { return std::string(bytes, 'q'); }
std::string ideographic_spaces(std::size_t bytes) {
  std::string out;
  while (out.size() + 3 <= bytes) out += "\u3000";
  return out;
}
std::string base64_blob(std::size_t bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::uint32_t v = 1; out.size() < bytes; v = v * 1103515245u + 12345u) out.push_back(kAlphabet[(v >> 16) & 63]);
  return out;
}

std::string filler(int kind, std::size_t bytes) {
  return kind == 0 ? letters(bytes) : kind == 1 ? ideographic_spaces(bytes) : base64_blob(bytes);
}

// 2,000 messages, 1,000 turns, about 1.9 MB in all; every old group holds
// the query word, so the budget loop weighs every one of them.
void BM_HistoryView(benchmark::State& state) {
  JsonArray messages;
  for (int i = 0; i < 250 * state.range(1); ++i) {
    messages.push_back(Json::object({{"role", Json("user")}, {"content", Json("turn " + std::to_string(i))}}));
    messages.push_back(Json::object(
        {{"role", Json("assistant")}, {"content", Json("needle " + filler(static_cast<int>(state.range(0)), 900))}}));
  }
  const Json all(std::move(messages));
  hv::ViewOptions options;
  options.max_tokens = Json(32000);
  for (auto _ : state) benchmark::DoNotOptimize(hv::view(all, Json("needle"), options));
}
BENCHMARK(BM_HistoryView)->ArgsProduct({{0, 1, 2}, kQuarters})->Unit(benchmark::kMillisecond);

// What the budget loop would pay per candidate if it counted the whole
// record each time: one count of the finished record of BM_HistoryView
// (the loop weighs up to 1,000 candidates there).
void BM_HistoryViewWholeRecordCount(benchmark::State& state) {
  JsonArray messages;
  for (int i = 0; i < 1000; ++i) {
    messages.push_back(Json::object({{"role", Json("user")}, {"content", Json("turn " + std::to_string(i))}}));
    messages.push_back(Json::object(
        {{"role", Json("assistant")}, {"content", Json("needle " + filler(static_cast<int>(state.range(0)), 900))}}));
  }
  hv::ViewOptions options;
  options.max_tokens = Json(32000);
  const std::string record = brindlecoast::core::dumps(Json(hv::view(Json(std::move(messages)), Json("needle"), options)));
  for (auto _ : state) benchmark::DoNotOptimize(brindlecoast::standalone::codec::tokens(record));
}
BENCHMARK(BM_HistoryViewWholeRecordCount)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// One 1.9 MB message of unbroken filler among small ones.
void BM_HistoryViewOneHugeMessage(benchmark::State& state) {
  JsonArray messages;
  messages.push_back(Json::object({{"role", Json("user")}, {"content", Json("q")}}));
  messages.push_back(Json::object({{"role", Json("assistant")}, {"content", Json("needle " + filler(static_cast<int>(state.range(0)), 475000 * static_cast<std::size_t>(state.range(1))))}}));
  for (int i = 0; i < 200; ++i) {
    messages.push_back(Json::object({{"role", Json("user")}, {"content", Json("turn")}}));
    messages.push_back(Json::object({{"role", Json("assistant")}, {"content", Json("needle " + std::to_string(i))}}));
  }
  const Json all(std::move(messages));
  hv::ViewOptions options;
  options.max_tokens = Json(32000);
  for (auto _ : state) benchmark::DoNotOptimize(hv::view(all, Json("needle"), options));
}
BENCHMARK(BM_HistoryViewOneHugeMessage)->ArgsProduct({{0, 1, 2}, kQuarters})->Unit(benchmark::kMillisecond);

// The same filler as the last message, which the recent turns always keep:
// the record's last entry, whose tokens should be counted once. The kept
// set is then over the budget, so what is measured is the work up to the
// refusal.
void BM_HistoryViewHugeLastMessage(benchmark::State& state) {
  JsonArray messages;
  for (int i = 0; i < 200; ++i) {
    messages.push_back(Json::object({{"role", Json("user")}, {"content", Json("turn")}}));
    messages.push_back(Json::object({{"role", Json("assistant")}, {"content", Json("needle " + std::to_string(i))}}));
  }
  messages.push_back(Json::object({{"role", Json("user")}, {"content", Json("q")}}));
  messages.push_back(Json::object({{"role", Json("tool")}, {"content", Json("needle " + filler(static_cast<int>(state.range(0)), 475000 * static_cast<std::size_t>(state.range(1))))}}));
  const Json all(std::move(messages));
  hv::ViewOptions options;
  options.max_tokens = Json(32000);
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(hv::view(all, Json("needle"), options));
    } catch (const brindlecoast::core::InvalidValue&) {
    }
  }
}
BENCHMARK(BM_HistoryViewHugeLastMessage)->ArgsProduct({{0, 1, 2}, kQuarters})->Unit(benchmark::kMillisecond);

// 10,000 relevant items of about 190 bytes of filler each.
void BM_SearchView(benchmark::State& state) {
  JsonArray items;
  for (int i = 0; i < 2500 * state.range(1); ++i) {
    items.push_back(Json::object({{"text", Json("needle " + filler(static_cast<int>(state.range(0)), 150))}}));
  }
  const Json all(std::move(items));
  ev::SearchOptions options;
  options.max_tokens = Json(32000);
  for (auto _ : state) benchmark::DoNotOptimize(ev::search_view(all, Json("needle"), options));
}
BENCHMARK(BM_SearchView)->ArgsProduct({{0, 1, 2}, kQuarters})->Unit(benchmark::kMillisecond);

// A log of 5,000 lines of filler, 1.9 MB.
void BM_LogView(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 1250 * state.range(1); ++i) text += "needle " + filler(static_cast<int>(state.range(0)), 300) + "\n";
  const Json all(std::move(text));
  for (auto _ : state) benchmark::DoNotOptimize(ev::log_view(all, Json("needle"), Json(32000)));
}
BENCHMARK(BM_LogView)->ArgsProduct({{0, 1, 2}, kQuarters})->Unit(benchmark::kMillisecond);

// A patch of one hunk per file, 200 files, whose lines are filler; the
// selection is one hunk, the budget check counts the record once.
void BM_DiffView(benchmark::State& state) {
  std::string patch;
  for (int f = 0; f < 200; ++f) {
    patch += "diff --git a/f" + std::to_string(f) + " b/f" + std::to_string(f) + "\n--- a/f\n+++ b/f\n@@ -1 +1 @@ x\n";
    patch += "-" + filler(static_cast<int>(state.range(0)), 4500) + "\n+" + filler(static_cast<int>(state.range(0)), 4500) + "\n";
  }
  ev::DiffOptions options;
  options.hunks = Json::array({Json(0)});
  options.max_tokens = Json(32000);
  const Json all(std::move(patch));
  for (auto _ : state) benchmark::DoNotOptimize(ev::diff_view(all, options));
}
BENCHMARK(BM_DiffView)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// 10,000 rows, a filter that keeps ten, sums over decimals.
void BM_TableView(benchmark::State& state) {
  JsonArray rows;
  for (int i = 0; i < 10000; ++i) {
    rows.push_back(Json::object({{"k", Json(i % 1000 == 0 ? "x" : "y")},
                                 {"v", Json(0.1 * i)},
                                 {"t", Json(filler(static_cast<int>(state.range(0)), 150))}}));
  }
  tv::ViewOptions options;
  options.columns = Json::array({Json("v")});
  options.filters = brindlecoast::core::loads(R"([{"column":"k","equals":"x"}])");
  options.aggregates = brindlecoast::core::loads(R"([{"op":"sum","column":"v"},{"op":"max","column":"v"}])");
  const Json all(std::move(rows));
  for (auto _ : state) benchmark::DoNotOptimize(tv::view(all, options));
}
BENCHMARK(BM_TableView)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

std::vector<std::string> passages() {
  std::vector<std::string> out;
  for (int i = 0; i < 2048; ++i) {
    out.push_back("src/mod" + std::to_string(i % 17) + ".py\nerror: disk full on volume " + std::to_string(i) +
                  " while writing the cache; retry " + std::string(i % 7 * 60, 'r') + " done");
  }
  return out;
}

void BM_Features(benchmark::State& state) {
  const std::vector<std::string> docs = passages();
  for (auto _ : state) benchmark::DoNotOptimize(lr::features("disk full cache", docs));
}
BENCHMARK(BM_Features)->Unit(benchmark::kMillisecond);

Json training_records(int rows) {
  JsonArray records;
  for (int r = 0; r * 100 < rows; ++r) {
    JsonArray documents;
    JsonArray labels;
    for (int d = 0; d < 100; ++d) {
      documents.emplace_back("passage " + std::to_string(r) + " " + std::to_string(d) + (d % 3 == 0 ? " disk full" : " other"));
      labels.emplace_back(d % 3 == 0 ? 1 : 0);
    }
    records.push_back(Json::object({{"label_source", Json("human_verified")},
                                    {"split", Json(r % 10 == 9 ? "validation" : "train")},
                                    {"session", Json("s" + std::to_string(r))},
                                    {"query", Json("disk full")},
                                    {"documents", Json(std::move(documents))},
                                    {"labels", Json(std::move(labels))}}));
  }
  return Json(std::move(records));
}

void BM_ScoresOfTheExport(benchmark::State& state) {
  const std::string model = lr::export_model(lr::train(training_records(1000)).weights);
  const auto session = models::Session::load(model);
  const std::vector<std::string> docs = passages();
  for (auto _ : state) {
    const std::map<std::string, models::Tensor> inputs = {{"features", models::Tensor{{2048, 8}, lr::features("disk full cache", docs)}}};
    benchmark::DoNotOptimize(session->run(inputs));
  }
}
BENCHMARK(BM_ScoresOfTheExport)->Unit(benchmark::kMillisecond);

void BM_Training(benchmark::State& state) {
  const Json records = training_records(100000);
  for (auto _ : state) benchmark::DoNotOptimize(lr::train(records));
}
BENCHMARK(BM_Training)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
