// bench-deps: pelmora_store pelmora_storage_modules
// The tenant store's reads over large tenants, on an SQLite file and on
// PostgreSQL:
//
// - MemorySearch: one tenant with 10,000 notes of about 20 words each (a
//   vocabulary of 4,000 words with a few very common ones, and a word of each
//   note's own). Queries: none (the newest 10), a word of one note, a word of
//   about 100 notes, a word of every note, a word of no note, and 20 words at
//   once. Counter: the records returned.
// - MemorySave: one note of about 20 words saved (terms included) into that
//   tenant (the item limit is raised; the notes added are deleted after).
// - Requests: a page of 1,000 request rows of a tenant holding 100,000.
// - BlockedEncodings: the per-request read of a tenant with learning on and
//   10,000 verdicts in the window.
//
// PostgreSQL: PELMORA_BENCH_POSTGRES_URL or PELMORA_TEST_POSTGRES_URL; the
// benchmark works in a schema of its own, dropped afterwards.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/sql/drivers.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "store_database.hpp"

namespace {

namespace core = brindlecoast::core;
namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;

constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr int kNotes = 10000;
constexpr int kVocabulary = 4000;
constexpr int kRequests = 100000;
constexpr int kVerdicts = 10000;

std::string word(int n) { return "w" + std::to_string(n) + "x"; }

// About 20 words: the note's own, one shared by about a hundred notes, the
// common "shared", and the rest drawn from the vocabulary with a skew.
std::string note_text(int i, std::mt19937& random) {
  std::string text = "note" + std::to_string(i) + " group" + std::to_string(i % 100) + " shared";
  std::geometric_distribution<int> skew(0.002);
  for (int w = 0; w < 17; ++w) text += " " + word(skew(random) % kVocabulary);
  return text;
}

struct Fixture {
  std::unique_ptr<store_bench::Database> database;
  std::unique_ptr<storage::Store> store;  // closes before its database goes
};

void populate(storage::Store& store) {
  store.create_tenant("mem", core::Json::object({{"memory_enabled", true}, {"memory_max_items", 1000000}}));
  std::mt19937 random(7);
  for (int i = 0; i < kNotes; ++i) store.memory_save("mem", note_text(i, random));

  // Requests and verdicts go in directly: admission would take minutes.
  store.create_tenant("busy", core::Json::object({{"learning_enabled", true}}));
  store.tx([&](sql::Connection& c) {
    c.execute(
        "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < CAST(:n AS INTEGER)) "
        "INSERT INTO requests (id, tenant, started, finished, state, provider, model, status, estimated_tokens, "
        "reserved_cost, input_tokens, cached_tokens, output_tokens, cost_microusd, usage_complete, transforms, "
        "local_saved_tokens, optimizer_ms, cache_hit) "
        "SELECT 'r' || CAST(i AS VARCHAR(10)), 'busy', :now - i, :now - i + 1, 'complete', 'openai', 'gpt-x', 200, "
        "1000, 50, 900, 100, 80, 45, :yes, CASE WHEN i % 3 = 0 THEN '[\"code_elision_v1\", \"rows_v1\"]' "
        "ELSE '[\"stale_read_v1\"]' END, 120, 3.5, :no FROM seq",
        {{"n", kRequests}, {"now", store.now()}, {"yes", true}, {"no", false}});
    c.execute(
        "INSERT INTO feedback (request, tenant, accepted, created) SELECT id, tenant, "
        "CASE WHEN CAST(SUBSTR(id, 2) AS INTEGER) % 10 < 3 THEN :no ELSE :yes END, started "
        "FROM requests WHERE tenant = 'busy' ORDER BY started DESC LIMIT :n",
        {{"n", kVerdicts}, {"yes", true}, {"no", false}});
  });
}

Fixture* open_fixture(bool postgres) {
  auto fixture = std::make_unique<Fixture>();
  fixture->database = store_bench::Database::open(postgres, "pelmora-upkeep-bench-");
  if (!fixture->database) return nullptr;
  const std::string url = fixture->database->url();
  fixture->store = std::make_unique<storage::Store>(url, kKey, true, "", brindlecoast::service::storage_modules());
  populate(*fixture->store);
  fixture->store->tx([](sql::Connection& c) {
    for (const char* table : {"memories", "memory_terms", "requests", "feedback"}) {
      c.execute(std::string("ANALYZE ") + table);
    }
  });
  return fixture.release();
}

Fixture* fixture_for(bool postgres) {
  // OpenSSL is set up first, so that its exit handler runs after the
  // fixtures' destructors, which still connect to drop their schema.
  [[maybe_unused]] static const bool crypto_ready = !core::random_bytes(1).empty();
  static std::unique_ptr<Fixture> fixtures[2];
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::unique_ptr<Fixture>& slot = fixtures[postgres ? 1 : 0];
  if (!slot) slot.reset(open_fixture(postgres));
  return slot.get();
}

#define PELMORA_FIXTURE(state, postgres)                               \
  Fixture* fixture = fixture_for(postgres);                            \
  if (fixture == nullptr) {                                            \
    (state).SkipWithError("no PostgreSQL: set PELMORA_BENCH_POSTGRES_URL"); \
    return;                                                            \
  }                                                                    \
  storage::Store& store = *fixture->store

void MemorySearch(benchmark::State& state, bool postgres, std::string query) {
  PELMORA_FIXTURE(state, postgres);
  std::size_t returned = 0;
  for (auto _ : state) {
    auto records = store.memory_search("mem", query, 50);
    returned = records.size();
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(returned);
}

void MemorySave(benchmark::State& state, bool postgres) {
  PELMORA_FIXTURE(state, postgres);
  std::mt19937 random(11);
  std::vector<std::string> saved;
  int i = kNotes;
  for (auto _ : state) {
    saved.push_back(store.memory_save("mem", note_text(i++, random)).at("id").as_string());
  }
  for (const std::string& id : saved) store.memory_delete("mem", id);
}

void Requests(benchmark::State& state, bool postgres) {
  PELMORA_FIXTURE(state, postgres);
  for (auto _ : state) {
    auto page = store.requests("busy", 1000);
    benchmark::DoNotOptimize(page);
  }
  state.counters["rows/s"] = benchmark::Counter(1000.0 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

void BlockedEncodings(benchmark::State& state, bool postgres) {
  PELMORA_FIXTURE(state, postgres);
  std::size_t blocked = 0;
  for (auto _ : state) blocked = store.blocked_encodings("busy").size();
  state.counters["blocked"] = static_cast<double>(blocked);
}

void register_all() {
  const std::pair<const char*, std::string> queries[] = {
      {"empty", ""},
      {"one_note", "note4321"},
      {"hundred_notes", "group42"},
      {"every_note", "shared"},
      {"no_note", "absentword"},
      {"twenty_words", "w1x w2x w3x w5x w8x w13x w21x w34x w55x w89x w144x w233x w377x w610x w987x w1597x w2584x "
                       "w3000x w3500x w3999x"},
  };
  for (bool postgres : {false, true}) {
    const std::string backend = postgres ? "postgres" : "sqlite_file";
    for (const auto& [name, query] : queries) {
      benchmark::RegisterBenchmark(("MemorySearch/" + backend + "/" + name).c_str(),
                                   [postgres, query = query](benchmark::State& state) {
                                     MemorySearch(state, postgres, query);
                                   })
          ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark(("MemorySave/" + backend).c_str(),
                                 [postgres](benchmark::State& state) { MemorySave(state, postgres); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Requests/" + backend + "/page_1000").c_str(),
                                 [postgres](benchmark::State& state) { Requests(state, postgres); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BlockedEncodings/" + backend + "/verdicts_10000").c_str(),
                                 [postgres](benchmark::State& state) { BlockedEncodings(state, postgres); })
        ->Unit(benchmark::kMicrosecond);
  }
}

const bool registered = (register_all(), true);

}  // namespace
