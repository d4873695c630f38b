// bench-deps: pelmora_compaction
// The compactor on the request path: apply on a conversation whose frozen
// head matches (200 KB, and 2,000 items of 2.5 MB), the same 2,000 items
// without a head, and apply in one conversation while another's store call
// takes 2 s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/compaction.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
namespace compaction = brindlecoast::service::compaction;

// The task, then tool steps whose results total about `bytes`, `items`
// history items in all.
Json conversation(std::size_t items, std::size_t bytes) {
  JsonArray history;
  history.push_back(Json::object({{"role", "user"}, {"content", "Fix the failing build and keep the tests green."}}));
  const std::size_t steps = (items - 1) / 2;
  const std::size_t output = bytes / steps;
  for (std::size_t i = 0; i < steps; ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    history.push_back(Json::object(
        {{"role", "assistant"},
         {"content", Json::array({Json::object({{"type", "tool_use"},
                                                {"id", id},
                                                {"name", i % 3 == 0 ? "Read" : "Bash"},
                                                {"input", Json::object({{"command", "make target_" + id}})}})})}}));
    std::string text;
    while (text.size() < output) text += "src/file_" + std::to_string(i) + ".cc:" + std::to_string(text.size()) + ": ok\n";
    history.push_back(Json::object(
        {{"role", "user"},
         {"content", Json::array({Json::object({{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}})})}}));
  }
  return Json::object({{"model", "claude-x"}, {"max_tokens", 4096}, {"messages", Json(std::move(history))}});
}

compaction::Store keep_all() {
  return [](const compaction::Table& table) {
    std::vector<std::string> kept;
    for (const auto& row : table) kept.push_back(row.first);
    return kept;
  };
}

// Options that compact the body once (a hard ceiling below its size) and,
// once it is compacted, never again.
compaction::ApplyOptions compacting(double now) {
  compaction::ApplyOptions o;
  o.soft = o.hard = 1000;
  o.store = keep_all();
  o.now = now;
  return o;
}
compaction::ApplyOptions replaying(double now) {
  compaction::ApplyOptions o;
  o.soft = o.hard = 100'000'000;
  o.store = keep_all();
  o.now = now;
  return o;
}

void matched(benchmark::State& state, std::size_t items, std::size_t bytes) {
  const Json body = conversation(items, bytes);
  compaction::Compactor compactor;
  if (!compactor.apply(body, "s", compacting(0)).body) state.SkipWithError("the body did not compact");
  double now = 1;
  for (auto _ : state) {
    compaction::Applied out = compactor.apply(body, "s", replaying(now));
    benchmark::DoNotOptimize(out);
    now += 1;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * brindlecoast::core::dumps(body).size()));
}

void BM_ApplyMatched200KB(benchmark::State& state) { matched(state, 201, 200'000); }
BENCHMARK(BM_ApplyMatched200KB)->Unit(benchmark::kMillisecond);

void BM_ApplyMatched2000Items(benchmark::State& state) { matched(state, 2001, 2'500'000); }
BENCHMARK(BM_ApplyMatched2000Items)->Unit(benchmark::kMillisecond);

// No head: every request is measured, fingerprinted and passed on as sent.
void BM_ApplyUnfrozen2000Items(benchmark::State& state) {
  const Json body = conversation(2001, 2'500'000);
  compaction::Compactor compactor;
  double now = 1;
  for (auto _ : state) {
    compaction::Applied out = compactor.apply(body, "s", replaying(now));
    benchmark::DoNotOptimize(out);
    now += 1;
  }
}
BENCHMARK(BM_ApplyUnfrozen2000Items)->Unit(benchmark::kMillisecond);

// One conversation compacts with a store that takes 2 s; apply in another
// conversation meanwhile.
void BM_ApplyBesideASlowStore(benchmark::State& state) {
  compaction::Compactor compactor;
  const Json slow_body = conversation(41, 100'000);
  const Json body = conversation(201, 200'000);
  compactor.apply(body, "other", compacting(0));
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0};
  std::thread slow([&] {
    double now = 0;
    while (!stop) {
      compaction::ApplyOptions o = compacting(now);
      o.store = [&](const compaction::Table& table) {
        ++inside;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        --inside;
        return keep_all()(table);
      };
      // A scope of its own each time, so that every call compacts.
      compactor.apply(slow_body, "slow" + std::to_string(now), o);
      now += 1;
    }
  });
  for (int waited = 0; inside == 0 && waited < 5000; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (inside == 0) state.SkipWithError("the slow conversation did not reach its store");
  double now = 1;
  for (auto _ : state) {
    compaction::Applied out = compactor.apply(body, "other", replaying(now));
    benchmark::DoNotOptimize(out);
    now += 1;
  }
  state.counters["store_waiting"] = inside.load();
  stop = true;
  slow.join();
}
BENCHMARK(BM_ApplyBesideASlowStore)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
