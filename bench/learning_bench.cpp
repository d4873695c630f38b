// bench-deps: pelmora_store pelmora_storage_modules pelmora_learning pelmora_eval_gate pelmora_eval_accounting
// Promotion of a policy version on 299 clusters of schema-2 evidence with
// 10,000 bootstrap draws, on an SQLite file and on PostgreSQL.
//
// Promote: one shadow -> canary move per iteration. Counters: total_ms (the
// move), evaluate_ms (the evaluation of the same evidence on its own, just
// before; it varies by several milliseconds on a loaded machine, so the
// difference of the two says little) and held_ms, the time the move holds
// the tenant row as the store's clock sees it: from the move's start to the
// first read under the first fence (the connection and the fence
// included), plus from the first read under the second fence to the move's
// end (its write, audit row and commit). The clock is read first by each
// transaction's version read, right after the fence.
//
// Move: one shadow -> quarantined move, a single fenced transaction with the
// same reads and writes as a promotion's second one: what the database
// alone takes to hold the row for such a write.
//
// FirstCheck: a promotion refused at its first transaction (a stale
// revision): the fenced reads and checks before the evaluation.
//
// AdmissionDuringPromotions: the p99 of one admission plus settlement of the
// same tenant, idle (us_p99_idle) and while another thread runs 20
// promotions one after another (us_p99_busy); ratio = busy / idle.
//
// PostgreSQL: PELMORA_BENCH_POSTGRES_URL or PELMORA_TEST_POSTGRES_URL; the
// benchmark works in a schema of its own, dropped afterwards.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/service/eval_gate.hpp"
#include "brindlecoast/service/eval_gate/evidence.hpp"
#include "brindlecoast/service/learning.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "store_database.hpp"

namespace {

namespace core = brindlecoast::core;
namespace eval_gate = brindlecoast::service::eval_gate;
namespace eval_evidence = brindlecoast::testing::eval_evidence;
namespace learning = brindlecoast::service::learning;
namespace storage = brindlecoast::service::storage;
using core::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

struct Fixture {
  std::unique_ptr<store_bench::Database> database;
  std::unique_ptr<storage::Store> store;  // closes before its database goes
  Json settings = Json::object({{"max_inflight", 100000}});
  Json evidence;
  std::string sha256;  // of the settings every version proposes
  int versions = 0;
  // While `marking`, each reading of the store's clock is noted.
  std::atomic<bool> marking{false};
  std::vector<Clock::time_point> marks;
  // The store's clock: the system's wall reading, noted while `marking`.
  struct MarkingClock final : brindlecoast::core::Clock {
    explicit MarkingClock(Fixture& f) : f_(f) {}
    double wall() const noexcept override {
      if (f_.marking) f_.marks.push_back(std::chrono::steady_clock::now());
      return brindlecoast::core::system_clock().wall();
    }
    double monotonic() const noexcept override { return brindlecoast::core::system_clock().monotonic(); }
    Fixture& f_;
  } clock{*this};

  learning::Learning& learning() { return learning::of(*store); }

  // A new version in shadow, at revision 2.
  std::string shadow() {
    const std::string key = "v" + std::to_string(versions++);
    sha256 = learning().propose("acme", "alice", Json(key), settings).at("value").at("sha256").as_string();
    learning().transition("acme", "alice", Json(key), Json(1), Json("shadow"));
    return key;
  }
  void promote(const std::string& key) {
    learning().transition("acme", "alice", Json(key), Json(2), Json("canary"), evidence, Json(true));
  }
};

Fixture* fixture_for(bool postgres) {
  static std::map<bool, std::unique_ptr<Fixture>> fixtures;
  auto& slot = fixtures[postgres];
  if (slot) return slot.get();
  auto fixture = std::make_unique<Fixture>();
  fixture->database = store_bench::Database::open(postgres, "pelmora-learning-bench-");
  if (!fixture->database) return nullptr;
  fixture->store = std::make_unique<storage::Store>(fixture->database->url(), kKey, true, "",
                                                    brindlecoast::service::storage_modules());
  fixture->store->set_clock(fixture->clock);
  fixture->store->create_tenant("acme", Json::object({{"learning_enabled", true},
                                                      {"requests_per_minute", 1000000000},
                                                      {"tokens_per_minute", 1000000000000},
                                                      {"max_inflight", 1000000}}));
  fixture->shadow();  // learns the version digest the evidence must name
  eval_evidence::Options options;
  options.version = 2;
  options.clusters = 299;
  options.minimum_clusters = 299;
  options.draws = 10000;
  options.policy_sha256 = fixture->sha256;
  const eval_evidence::Evidence e = eval_evidence::make(options);
  fixture->evidence = Json::object({{"protocol", e.protocol},
                                    {"manifest", e.manifest},
                                    {"observations", e.observations},
                                    {"policy_sha256", options.policy_sha256}});
  slot = std::move(fixture);
  return slot.get();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double p99(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Promote(benchmark::State& state, bool postgres) {
  Fixture* fixture = fixture_for(postgres);
  if (fixture == nullptr) {
    state.SkipWithError("no PostgreSQL: set PELMORA_BENCH_POSTGRES_URL");
    return;
  }
  const Json& e = fixture->evidence;
  std::vector<double> totals, evaluations, held;
  for (auto _ : state) {
    const std::string key = fixture->shadow();
    const Clock::time_point start = Clock::now();
    const Json report = eval_gate::evaluate(e.at("protocol"), e.at("manifest"), e.at("observations"));
    benchmark::DoNotOptimize(report);
    const double evaluated = ms_since(start);
    fixture->marks.clear();
    fixture->marking = true;
    const Clock::time_point moved = Clock::now();
    fixture->promote(key);
    const Clock::time_point end = Clock::now();
    fixture->marking = false;
    const double total = ms_since(moved);
    state.SetIterationTime(total / 1000.0);
    totals.push_back(total);
    evaluations.push_back(evaluated);
    if (fixture->marks.size() >= 2) {
      held.push_back(std::chrono::duration<double, std::milli>((fixture->marks[0] - moved) + (end - fixture->marks[1]))
                         .count());
    }
  }
  state.counters["total_ms"] = median(totals);
  state.counters["evaluate_ms"] = median(evaluations);
  state.counters["held_ms"] = median(held);
}

void Move(benchmark::State& state, bool postgres) {
  Fixture* fixture = fixture_for(postgres);
  if (fixture == nullptr) {
    state.SkipWithError("no PostgreSQL: set PELMORA_BENCH_POSTGRES_URL");
    return;
  }
  std::vector<double> totals;
  for (auto _ : state) {
    const std::string key = fixture->shadow();
    const Clock::time_point start = Clock::now();
    fixture->learning().transition("acme", "alice", Json(key), Json(2), Json("quarantined"));
    const double total = ms_since(start);
    state.SetIterationTime(total / 1000.0);
    totals.push_back(total);
  }
  state.counters["total_ms"] = median(totals);
}

void FirstCheck(benchmark::State& state, bool postgres) {
  Fixture* fixture = fixture_for(postgres);
  if (fixture == nullptr) {
    state.SkipWithError("no PostgreSQL: set PELMORA_BENCH_POSTGRES_URL");
    return;
  }
  const std::string key = fixture->shadow();
  std::vector<double> totals;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    try {
      fixture->learning().transition("acme", "alice", Json(key), Json(1), Json("canary"), fixture->evidence,
                                     Json(true));
    } catch (const storage::Denied&) {
    }
    const double total = ms_since(start);
    state.SetIterationTime(total / 1000.0);
    totals.push_back(total);
  }
  state.counters["total_ms"] = median(totals);
}

// Admission plus settlement of one request of the tenant, in microseconds.
double admit_once(storage::Store& store) {
  const std::string request = core::uuid4();
  const Clock::time_point start = Clock::now();
  store.admit("acme", request, "openai", "m", 100, 10);
  store.finish(request, "acme", 200);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void AdmissionDuringPromotions(benchmark::State& state, bool postgres) {
  Fixture* fixture = fixture_for(postgres);
  if (fixture == nullptr) {
    state.SkipWithError("no PostgreSQL: set PELMORA_BENCH_POSTGRES_URL");
    return;
  }
  std::vector<double> idle_p50, idle_p99, busy_p99, ratios;
  for (auto _ : state) {
    std::vector<std::string> keys;
    for (int i = 0; i < 20; ++i) keys.push_back(fixture->shadow());
    std::vector<double> idle;
    for (int i = 0; i < 2000; ++i) idle.push_back(admit_once(*fixture->store));

    std::atomic<bool> done{false};
    std::thread promotions([&] {
      for (const std::string& key : keys) fixture->promote(key);
      done = true;
    });
    std::vector<double> busy;
    while (!done) busy.push_back(admit_once(*fixture->store));
    promotions.join();
    idle_p50.push_back(median(idle));
    idle_p99.push_back(p99(idle));
    busy_p99.push_back(p99(busy));
    ratios.push_back(busy_p99.back() / idle_p99.back());
  }
  state.counters["us_p50_idle"] = median(idle_p50);
  state.counters["us_p99_idle"] = median(idle_p99);
  state.counters["us_p99_busy"] = median(busy_p99);
  state.counters["ratio"] = median(ratios);
}

void register_all() {
  struct Entry {
    const char* name;
    void (*run)(benchmark::State&, bool);
    bool manual_time;  // the body times the part it measures
    int iterations;
  };
  const Entry entries[] = {{"Promote", Promote, true, 30},
                           {"Move", Move, true, 50},
                           {"FirstCheck", FirstCheck, true, 50},
                           {"AdmissionDuringPromotions", AdmissionDuringPromotions, false, 5}};
  for (bool postgres : {false, true}) {
    for (const Entry& entry : entries) {
      const std::string name = std::string(entry.name) + "/" + (postgres ? "postgres" : "sqlite_file");
      auto* run = entry.run;
      benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
          name.c_str(), [run, postgres](benchmark::State& state) { run(state, postgres); });
      if (entry.manual_time) {
        b->UseManualTime();
      } else {
        b->UseRealTime();
      }
      b->Unit(benchmark::kMillisecond)->Iterations(entry.iterations);
    }
  }
}

const bool registered = (register_all(), true);

}  // namespace
