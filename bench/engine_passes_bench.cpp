// bench-deps: pelmora_engine pelmora_runtime
// The engine's recoverable passes and the request transforms around it:
//   - StaleReads: the stale-read pass on a 2 MB conversation of 200 reads of
//     50 paths (150 superseded);
//   - Reinsert: re-insertion of 256 anchored texts into a conversation;
//   - SharedHit: Engine::apply of a body whose one text the tenant-shared
//     cache answers (a fresh engine each time, so only the shared cache
//     knows it);
//   - Deferral: tool deferral of a 1,000-tool, 1 MB catalogue.
// Each reports p50_ms and p99_ms of single calls, and for the passes that
// call the store the time spent inside it (store_ms, median) and the rest
// (engine_ms = the call less its store time, median). The store is kept in
// memory here, so store_ms is the engine's view of an instant store.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/deferred_tools.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/runtime.hpp"

namespace engine = brindlecoast::service::engine;
namespace core = brindlecoast::core;
using core::Json;
using core::JsonArray;

namespace {

using Clock = std::chrono::steady_clock;

void start_runtime() {
  static const bool started = [] {
    brindlecoast::service::runtime::Runtime::start();
    return true;
  }();
  (void)started;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// An elision store and shared cache in memory, timing every call.
class TimedMemoryStore : public engine::DurableStore {
 public:
  double seconds = 0;

  std::pair<Json, bool> compression(std::string_view tenant, std::string_view key,
                                    const std::function<Json()>& compute, std::optional<std::int64_t>) override {
    const auto start = Clock::now();
    const std::string id = std::string(tenant) + "\n" + std::string(key);
    {
      std::lock_guard guard(lock_);
      if (const auto found = cache_.find(id); found != cache_.end()) {
        // A real store reads the value back from its JSON text.
        Json value = core::strict_loads(found->second);
        seconds += since(start);
        return {std::move(value), true};
      }
    }
    seconds += since(start);
    Json value = compute();
    const auto again = Clock::now();
    std::lock_guard guard(lock_);
    cache_[id] = core::dumps(value);
    seconds += since(again);
    return {std::move(value), false};
  }

  std::vector<std::string> store_elisions(std::string_view tenant, const engine::Elisions& table,
                                          std::optional<std::int64_t>) override {
    const auto start = Clock::now();
    std::vector<std::string> out;
    std::lock_guard guard(lock_);
    for (const auto& [handle, text] : table) {
      rows_[std::string(tenant) + "\n" + handle] = text;
      out.push_back(handle);
    }
    seconds += since(start);
    return out;
  }

  engine::Elisions read_elisions(std::string_view tenant, const std::vector<std::string>& handles) override {
    const auto start = Clock::now();
    engine::Elisions out;
    std::lock_guard guard(lock_);
    for (const std::string& handle : handles) {
      if (const auto found = rows_.find(std::string(tenant) + "\n" + handle); found != rows_.end()) {
        out.emplace_back(handle, found->second);
      }
    }
    seconds += since(start);
    return out;
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::string> rows_;
  std::map<std::string, std::string> cache_;
};

class Latencies {
 public:
  void add(double total, double store) {
    totals_.push_back(total * 1000.0);
    stores_.push_back(store * 1000.0);
    rests_.push_back((total - store) * 1000.0);
  }
  void report(benchmark::State& state, bool with_store) {
    state.counters["p50_ms"] = at(totals_, 0.50);
    state.counters["p99_ms"] = at(totals_, 0.99);
    if (with_store) {
      state.counters["store_ms"] = at(stores_, 0.50);
      state.counters["engine_ms"] = at(rests_, 0.50);
    }
  }

 private:
  static double at(std::vector<double>& samples, double q) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5)];
  }
  std::vector<double> totals_, stores_, rests_;
};

// A source file of about `bytes` bytes.
std::string file_text(int path, int version, std::size_t bytes) {
  std::string out;
  for (int line = 0; out.size() < bytes; ++line) {
    out += "    def method_" + std::to_string(line) + "(self, value):  # file " + std::to_string(path) + " v" +
           std::to_string(version) + "\n        return self.table[" + std::to_string(line * 31 + path) + "] + value\n";
  }
  return out;
}

// `reads` reads spread over `paths` paths, about `total` bytes of results.
Json reading_conversation(int reads, int paths, std::size_t total) {
  JsonArray messages{Json::object({{"role", "user"}, {"content", "speed up the table lookups"}})};
  const std::size_t each = total / static_cast<std::size_t>(reads);
  for (int i = 0; i < reads; ++i) {
    const int path = i % paths;
    const std::string id = "read_" + std::to_string(i);
    messages.push_back(Json::object(
        {{"role", "assistant"},
         {"content", Json::array({Json::object(
                         {{"type", "tool_use"},
                          {"id", Json(id)},
                          {"name", "Read"},
                          {"input", Json::object({{"file_path", "src/module_" + std::to_string(path) + ".py"}})}})})}}));
    messages.push_back(Json::object(
        {{"role", "user"},
         {"content", Json::array({Json::object({{"type", "tool_result"},
                                                {"tool_use_id", Json(id)},
                                                {"content", Json(file_text(path, i / paths, each))}})})}}));
  }
  messages.push_back(Json::object({{"role", "user"}, {"content", "go on"}}));
  return Json::object({{"model", "claude-x"}, {"messages", Json(std::move(messages))}});
}

void BM_StaleReads(benchmark::State& state) {
  start_runtime();
  const Json body = reading_conversation(200, 50, 2 << 20);
  TimedMemoryStore store;
  engine::Engine engine;
  Latencies latencies;
  std::size_t changes = 0;
  for (auto _ : state) {
    store.seconds = 0;
    const auto start = Clock::now();
    const engine::PassResult result = engine.elide_stale_reads(body, engine::DurablePair{&store, "t"}, 0);
    const double elapsed = since(start);
    state.SetIterationTime(elapsed);
    latencies.add(elapsed, store.seconds);
    changes = result.changes.size();
  }
  latencies.report(state, true);
  state.counters["body_kb"] = static_cast<double>(core::dumps(body).size()) / 1024.0;
  state.counters["changes"] = static_cast<double>(changes);
}
BENCHMARK(BM_StaleReads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_Reinsert(benchmark::State& state) {
  start_runtime();
  // A Chat conversation of 600 messages; 256 texts fetched after 128 of its
  // positions (two per anchor).
  JsonArray messages;
  for (int i = 0; i < 600; ++i) {
    messages.push_back(Json::object({{"role", i % 2 ? "assistant" : "user"},
                                     {"content", "message " + std::to_string(i) + " " + std::string(400, 'm')}}));
  }
  const Json body = Json::object({{"model", "gpt-x"}, {"messages", Json(messages)}});
  TimedMemoryStore store;
  engine::Engine engine;
  const std::string scope = "conversation";
  for (int anchor = 0; anchor < 128; ++anchor) {
    Json prefix = Json::object(
        {{"messages", Json(JsonArray(messages.begin(), messages.begin() + 4 * anchor + 2))}});
    std::vector<std::pair<std::string, std::string>> bodies;
    for (int k = 0; k < 2; ++k) {
      const std::string text = "def fetched_" + std::to_string(anchor) + "_" + std::to_string(k) + "():\n" +
                               std::string(2000, 'b') + "\n";
      const std::string handle = core::sha256_hex(text).substr(0, 24);
      store.store_elisions("t", {{handle, text}}, engine::ELISION_TTL);
      bodies.emplace_back(handle, text);
    }
    engine.mark_recovered(scope, bodies, engine::Engine::anchor_key(prefix));
  }
  Latencies latencies;
  std::size_t size = 0;
  for (auto _ : state) {
    store.seconds = 0;
    const auto start = Clock::now();
    const std::optional<Json> out = engine.insert_recovered(body, body, scope, engine::DurablePair{&store, "t"});
    const double elapsed = since(start);
    state.SetIterationTime(elapsed);
    latencies.add(elapsed, store.seconds);
    size = out ? out->at("messages").as_array().size() : 0;
  }
  latencies.report(state, true);
  state.counters["messages_out"] = static_cast<double>(size);
}
BENCHMARK(BM_Reinsert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_SharedHit(benchmark::State& state) {
  start_runtime();
  std::string log;
  for (int i = 0; i < 400; ++i) {
    log += "2024-03-01 10:00:" + std::to_string(10 + i % 50) + " INFO request " + std::to_string(i) + " served in " +
           std::to_string(3 + i % 17) + " ms\n";
  }
  JsonArray messages{Json::object({{"role", "user"}, {"content", "why is it slow?"}})};
  messages.push_back(Json::object(
      {{"role", "assistant"},
       {"content", Json::array({Json::object(
                       {{"type", "tool_use"}, {"id", "c"}, {"name", "bash"}, {"input", Json::object()}})})}}));
  messages.push_back(Json::object(
      {{"role", "user"},
       {"content", Json::array({Json::object(
                       {{"type", "tool_result"}, {"tool_use_id", "c"}, {"content", Json(log)}})})}}));
  const Json body = Json::object({{"model", "claude-x"}, {"messages", Json(std::move(messages))}});
  TimedMemoryStore store;
  engine::ApplyOptions options;
  options.shared = engine::DurablePair{&store, "t"};
  options.budget_ms = 10'000;
  {
    engine::Engine first;
    first.apply(body, "conversation", options);
  }
  Latencies latencies;
  std::int64_t hits = 0;
  for (auto _ : state) {
    engine::Engine fresh;
    store.seconds = 0;
    const auto start = Clock::now();
    const engine::ApplyResult result = fresh.apply(body, "conversation", options);
    const double elapsed = since(start);
    state.SetIterationTime(elapsed);
    latencies.add(elapsed, store.seconds);
    hits = result.hits;
  }
  latencies.report(state, true);
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_SharedHit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_Deferral(benchmark::State& state) {
  start_runtime();
  JsonArray tools;
  for (int i = 0; i < 1000; ++i) {
    std::string description = "Tool " + std::to_string(i) + ": ";
    while (description.size() < 800) description += "reads a record of the inventory and reports its state. ";
    tools.push_back(Json::object(
        {{"name", "tool_" + std::to_string(i)},
         {"description", Json(description)},
         {"input_schema",
          Json::object({{"type", "object"},
                        {"properties", Json::object({{"id", Json::object({{"type", "string"}})},
                                                     {"limit", Json::object({{"type", "integer"}})}})}})}}));
  }
  const Json body = Json::object({{"model", "m"}, {"tools", Json(std::move(tools))}});
  Latencies latencies;
  std::size_t deferred = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto out = brindlecoast::service::deferred_tools::prepare(body, "anthropic", {"m"});
    const double elapsed = since(start);
    state.SetIterationTime(elapsed);
    latencies.add(elapsed, 0);
    deferred = out.changes.empty() ? 0 : static_cast<std::size_t>(out.changes[0].at("deferred_tools").as_int());
  }
  latencies.report(state, false);
  state.counters["catalogue_kb"] = static_cast<double>(core::dumps(body.at("tools")).size()) / 1024.0;
  state.counters["deferred"] = static_cast<double>(deferred);
}
BENCHMARK(BM_Deferral)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
