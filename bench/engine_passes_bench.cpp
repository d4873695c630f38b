// bench-deps: pelmora_engine pelmora_engine_hooks pelmora_runtime pelmora_store pelmora_storage_modules pelmora_deferred_tools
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
// (engine_ms = the call less its store time, median). The passes run on
// three stores: in memory (/0, an instant store), the tenant store's durable
// state on an SQLite file (/1) and on PostgreSQL (/2:
// PELMORA_BENCH_POSTGRES_URL or PELMORA_TEST_POSTGRES_URL, in a schema of its
// own, dropped afterwards).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/deferred_tools.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine_hooks.hpp"
#include "brindlecoast/service/optimizer/runtime.hpp"
#include "brindlecoast/service/sql/drivers.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"

namespace engine = brindlecoast::service::engine;
namespace core = brindlecoast::core;
using core::Json;
using core::JsonArray;

namespace {

using Clock = std::chrono::steady_clock;

// Each benchmark calls this first. The static local is initialised by the first call alone, so
// later calls, and benchmarks run one after another in the same process, do not start the runtime
// again.
void start_runtime() {
  static const bool started = [] {
    brindlecoast::service::optimizer::runtime::Runtime::start();
    return true;
  }();
  (void)started;
}

// Seconds as a double, from the steady clock, so an adjustment of the wall clock during a run
// cannot distort a sample.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// An elision store and shared cache in memory.
class MemoryStore : public engine::DurableStore {
 public:
  // The flag in the result is true for a cached value and false for one just computed. The
  // lifetime argument is ignored: entries last as long as the store.
  std::pair<Json, bool> compression(std::string_view tenant, std::string_view key,
                                    const std::function<Json()>& compute, std::optional<std::int64_t>) override {
    // The newline keeps tenant and key apart: without it, tenant "a" with key "bc" and tenant "ab"
    // with key "c" would share an entry.
    const std::string id = std::string(tenant) + "\n" + std::string(key);
    {
      // The lock covers the lookup only and is released before compute() runs. The mutex is not
      // recursive, so a computation that came back to this store would deadlock if it were still
      // held. The price is that two callers missing the same key at once both compute, and the
      // later one overwrites the entry.
      std::lock_guard guard(lock_);
      // A real store reads the value back from its JSON text.
      if (const auto found = cache_.find(id); found != cache_.end()) return {core::strict_loads(found->second), true};
    }
    Json value = compute();
    std::lock_guard guard(lock_);
    cache_[id] = core::dumps(value);
    return {std::move(value), false};
  }

  // Returns the handles in table order, including those already present, whose text is replaced.
  // The lifetime is ignored here too.
  std::vector<std::string> store_elisions(std::string_view tenant, const engine::Elisions& table,
                                          std::optional<std::int64_t>) override {
    std::vector<std::string> out;
    std::lock_guard guard(lock_);
    for (const auto& [handle, text] : table) {
      rows_[std::string(tenant) + "\n" + handle] = text;
      out.push_back(handle);
    }
    return out;
  }

  // Unknown handles are left out rather than reported, so the result can be shorter than the
  // request. Callers must match texts by handle, not by position.
  engine::Elisions read_elisions(std::string_view tenant, const std::vector<std::string>& handles) override {
    engine::Elisions out;
    std::lock_guard guard(lock_);
    for (const std::string& handle : handles) {
      if (const auto found = rows_.find(std::string(tenant) + "\n" + handle); found != rows_.end()) {
        out.emplace_back(handle, found->second);
      }
    }
    return out;
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::string> rows_;
  std::map<std::string, std::string> cache_;
};

// Any store, timing the calls made through it (not the computation the
// shared cache runs).
class TimedStore : public engine::DurableStore {
 public:
  // Keeps a reference, not ownership: the wrapped store must outlive this object. The benchmarks
  // declare the Backend before the TimedStore, so it is destroyed after it.
  explicit TimedStore(engine::DurableStore& inner) : inner_(inner) {}
  // A running total that this class only adds to. The timed loops set it to zero before each call,
  // which also discards whatever the setup spent in the store.
  double seconds = 0;

  // Subtracts the time spent in compute() from the time of the whole call. If the call takes 10 ms
  // and compute() 7 ms of it, 3 ms are added; on a hit compute() does not run, inside stays 0 and
  // the whole call counts as store time.
  std::pair<Json, bool> compression(std::string_view tenant, std::string_view key,
                                    const std::function<Json()>& compute, std::optional<std::int64_t> ttl) override {
    double inside = 0;
    const auto start = Clock::now();
    auto result = inner_.compression(tenant, key, [&] {
      const auto begun = Clock::now();
      Json value = compute();
      inside += since(begun);
      return value;
    }, ttl);
    seconds += since(start) - inside;
    return result;
  }
  std::vector<std::string> store_elisions(std::string_view tenant, const engine::Elisions& table,
                                          std::optional<std::int64_t> ttl) override {
    const auto start = Clock::now();
    auto result = inner_.store_elisions(tenant, table, ttl);
    seconds += since(start);
    return result;
  }
  engine::Elisions read_elisions(std::string_view tenant, const std::vector<std::string>& handles) override {
    const auto start = Clock::now();
    auto result = inner_.read_elisions(tenant, handles);
    seconds += since(start);
    return result;
  }

 private:
  engine::DurableStore& inner_;
};

constexpr const char* kStorageKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The first variable that is set and not empty wins, so the bench variable goes before the test
// one. An empty result means no server is configured, which Backend::open turns into a null
// pointer.
std::string postgres_url() {
  for (const char* name : {"PELMORA_BENCH_POSTGRES_URL", "PELMORA_TEST_POSTGRES_URL"}) {
    if (const char* url = std::getenv(name); url != nullptr && *url != '\0') return url;
  }
  return "";
}

// One store of the chosen kind with a tenant "t" whose policy allows every
// durable feature; torn down with its database.
class Backend {
 public:
  // kind: 0 memory, 1 SQLite file, 2 PostgreSQL. Nothing for PostgreSQL
  // without a server.
  static std::unique_ptr<Backend> open(int kind) {
    // The constructor is private, so std::make_unique could not call it. Holding the object from
    // the start also means that an exception in a later step runs the destructor, which removes
    // whatever schema or folder was already recorded.
    auto backend = std::unique_ptr<Backend>(new Backend());
    if (kind == 0) {
      backend->memory_ = std::make_unique<MemoryStore>();
      return backend;
    }
    std::string url;
    if (kind == 2) {
      backend->base_url_ = postgres_url();
      if (backend->base_url_.empty()) return nullptr;
      // Six random bytes give twelve hex digits, so runs sharing a database do not collide.
      // Lower-case letters, digits and an underscore need no quoting in SQL and no escaping in the
      // URL. The name is recorded before the schema is created, so the destructor tries to drop it
      // even if a later step fails.
      backend->schema_ = "bench_" + core::hex_lower(core::random_bytes(6));
      brindlecoast::service::sql::open_postgres(backend->base_url_)->execute_script("CREATE SCHEMA " + backend->schema_);
      // Makes the new schema the search path of connections opened with this URL, so unqualified
      // table names resolve there. The parameter is joined with "?" or, if the URL already has a
      // query, with "&"; %3D is an escaped "=" that belongs to the value of options.
      url = backend->base_url_ + (backend->base_url_.find('?') == std::string::npos ? "?" : "&") +
            "options=-csearch_path%3D" + backend->schema_;
    } else {
      // A folder rather than a single file, so that the journal files SQLite may put beside the
      // database are removed along with it.
      backend->folder_ =
          std::filesystem::temp_directory_path() / ("pelmora-passes-bench-" + core::hex_lower(core::random_bytes(6)));
      std::filesystem::create_directories(backend->folder_);
      url = "sqlite:///" + (backend->folder_ / "store.sqlite").string();
    }
    backend->store_ = std::make_unique<brindlecoast::service::storage::Store>(url, kStorageKey, true, "",
                                                                              brindlecoast::service::storage_modules());
    // The tenant name must stay the same as the "t" in each DurablePair and store call of the
    // benchmarks below.
    backend->store_->create_tenant("t", Json::object({{"read_lifecycle_enabled", true},
                                                      {"code_elision_enabled", true},
                                                      {"shared_cache_enabled", true}}));
    return backend;
  }

  // After a successful open exactly one of memory_ and store_ is set, and memory_ decides which is
  // returned. The reference must not be used after the Backend is gone.
  engine::DurableStore& state() {
    if (memory_) return *memory_;
    return brindlecoast::service::durable::of(*store_).engine_port();
  }

  // The order matters: the store is closed and released first, because an open connection could
  // hold locks that make the DROP wait, and an open database file cannot be deleted on some
  // platforms.
  ~Backend() {
    if (store_) store_->close();
    store_.reset();
    if (!schema_.empty()) {
      // An exception leaving a destructor would end the process, so a failed drop is swallowed.
      // The schema then stays behind in the database.
      try {
        brindlecoast::service::sql::open_postgres(base_url_)->execute_script("DROP SCHEMA " + schema_ + " CASCADE");
      } catch (...) {
      }
    }
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

 private:
  Backend() = default;
  std::unique_ptr<MemoryStore> memory_;
  std::unique_ptr<brindlecoast::service::storage::Store> store_;
  std::string base_url_;
  std::string schema_;
  std::filesystem::path folder_;
};

// Takes seconds and keeps milliseconds in three parallel lists. The remainder is computed per
// call, so engine_ms is a median of differences and store_ms + engine_ms need not equal p50_ms:
// calls of 10, 12 and 20 ms with 2, 9 and 5 ms in the store give medians of 12, 5 and 8.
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
  // Nearest-rank percentile without interpolation: adding 0.5 before the cast rounds the index.
  // With 40 samples p50 takes index 20 and p99 index 39, the slowest call; with 200 samples p99
  // takes index 197, the third slowest. It needs at least one sample, since size() - 1 wraps on an
  // empty list. Sorting happens in place, so after a report the three lists no longer line up call
  // by call.
  static double at(std::vector<double>& samples, double q) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5)];
  }
  std::vector<double> totals_, stores_, rests_;
};

// A source file of about `bytes` bytes.
std::string file_text(int path, int version, std::size_t bytes) {
  // The size is checked before each two-line method is added, so the text overshoots by less than
  // one method. Path and version appear in each method, which makes every read of a path differ
  // from the one before it.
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
  // For 2 MB over 200 reads this is 2,097,152 / 200 = 10,485 bytes per result, rounded down.
  const std::size_t each = total / static_cast<std::size_t>(reads);
  // Paths are read round-robin. With 200 reads of 50 paths, path 3 is read at i = 3, 53, 103 and
  // 153 as versions 0 to 3, so only the last 50 reads are current and the 150 before them are
  // superseded.
  for (int i = 0; i < reads; ++i) {
    const int path = i % paths;
    // The id ties each tool_use to the tool_result in the next message, so it has to be unique
    // within the conversation.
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
  const std::unique_ptr<Backend> backend = Backend::open(static_cast<int>(state.range(0)));
  // Leaves before the timing loop, so a machine without PostgreSQL reports this one variant as
  // skipped while the other two still run.
  if (!backend) return state.SkipWithError("no PostgreSQL: set PELMORA_BENCH_POSTGRES_URL");
  TimedStore store(backend->state());
  // One engine and one store serve all iterations, so anything they retain from the first call is
  // there for the later ones. The body is const and identical each time.
  engine::Engine engine;
  brindlecoast::service::engine_hooks::install(engine);
  Latencies latencies;
  std::size_t changes = 0;
  for (auto _ : state) {
    store.seconds = 0;
    const auto start = Clock::now();
    const engine::PassResult result = engine.elide_stale_reads(body, engine::DurablePair{&store, "t"}, 0);
    // Read before any bookkeeping, and while the result is still alive, so neither recording the
    // sample nor freeing the result is counted.
    const double elapsed = since(start);
    state.SetIterationTime(elapsed);
    latencies.add(elapsed, store.seconds);
    changes = result.changes.size();
  }
  latencies.report(state, true);
  state.counters["body_kb"] = static_cast<double>(core::dumps(body).size()) / 1024.0;
  state.counters["changes"] = static_cast<double>(changes);
}
// The range argument is the Backend kind. Manual time makes the library report what
// SetIterationTime was given, and the fixed iteration count fixes the number of samples behind the
// percentiles.
BENCHMARK(BM_StaleReads)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_Reinsert(benchmark::State& state) {
  start_runtime();
  // A Chat conversation of 600 messages; 256 texts fetched after 128 of its
  // positions (two per anchor).
  JsonArray messages;
  for (int i = 0; i < 600; ++i) {
    messages.push_back(Json::object({{"role", i % 2 ? "assistant" : "user"},
                                     {"content", "message " + std::to_string(i) + " " + std::string(400, 'm')}}));
  }
  // The messages are copied, not moved, because the loop below still cuts its prefixes from them.
  const Json body = Json::object({{"model", "gpt-x"}, {"messages", Json(messages)}});
  const std::unique_ptr<Backend> backend = Backend::open(static_cast<int>(state.range(0)));
  if (!backend) return state.SkipWithError("no PostgreSQL: set PELMORA_BENCH_POSTGRES_URL");
  TimedStore store(backend->state());
  engine::Engine engine;
  brindlecoast::service::engine_hooks::install(engine);
  const std::string scope = "conversation";
  // Prefix lengths run 2, 6, 10 and so on up to 4 * 127 + 2 = 510, which stays inside the 600
  // messages. Each length is even, so each prefix ends on an assistant message.
  for (int anchor = 0; anchor < 128; ++anchor) {
    Json prefix = Json::object(
        {{"messages", Json(JsonArray(messages.begin(), messages.begin() + 4 * anchor + 2))}});
    std::vector<std::pair<std::string, std::string>> bodies;
    for (int k = 0; k < 2; ++k) {
      // Anchor and k make each text unique, so the 256 handles, cut from the text's SHA-256, are
      // distinct as well.
      const std::string text = "def fetched_" + std::to_string(anchor) + "_" + std::to_string(k) + "():\n" +
                               std::string(2000, 'b') + "\n";
      const std::string handle = core::sha256_hex(text).substr(0, 24);
      // The text is stored under the same tenant and handle that the timed calls use.
      store.store_elisions("t", {{handle, text}}, engine::ELISION_TTL);
      bodies.emplace_back(handle, text);
    }
    // The scope has to match the one given to insert_recovered below.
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
    // Stays 0 when the call returns nothing, so a messages_out of 0 shows that no conversation was
    // produced.
    size = out ? out->at("messages").as_array().size() : 0;
  }
  latencies.report(state, true);
  state.counters["messages_out"] = static_cast<double>(size);
}
BENCHMARK(BM_Reinsert)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_SharedHit(benchmark::State& state) {
  start_runtime();
  std::string log;
  for (int i = 0; i < 400; ++i) {
    // Seconds cycle through 10 to 59 and latencies through 3 to 19 ms, so lines look alike but the
    // request number keeps them distinct: request 57 gets second 17 and 3 + 57 % 17 = 9 ms.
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
  const std::unique_ptr<Backend> backend = Backend::open(static_cast<int>(state.range(0)));
  if (!backend) return state.SkipWithError("no PostgreSQL: set PELMORA_BENCH_POSTGRES_URL");
  TimedStore store(backend->state());
  // Shared by the warm-up and the timed calls. It holds a pointer to store, which must therefore
  // outlive both.
  engine::ApplyOptions options;
  options.shared = engine::DurablePair{&store, "t"};
  options.budget_ms = 10'000;
  {
    // The warm-up fills the shared cache and its engine is destroyed at the end of the block, so
    // what carries over to the timed engines is in the store. It must use the same body, scope and
    // options as they do, or they would look for something else.
    engine::Engine first;
    brindlecoast::service::engine_hooks::install(first);
    first.apply(body, "conversation", options);
  }
  Latencies latencies;
  std::int64_t hits = 0;
  for (auto _ : state) {
    // Building the engine and installing its hooks happen before the clock starts, so the sample
    // holds apply() alone.
    engine::Engine fresh;
    brindlecoast::service::engine_hooks::install(fresh);
    store.seconds = 0;
    const auto start = Clock::now();
    const engine::ApplyResult result = fresh.apply(body, "conversation", options);
    const double elapsed = since(start);
    state.SetIterationTime(elapsed);
    latencies.add(elapsed, store.seconds);
    hits = result.hits;
  }
  latencies.report(state, true);
  // Taken from the last iteration only. It is the check that the run measured cache hits and not
  // fresh computation.
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_SharedHit)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_Deferral(benchmark::State& state) {
  start_runtime();
  JsonArray tools;
  for (int i = 0; i < 1000; ++i) {
    // The prefix is 8 to 10 bytes and the sentence 55, so 15 repeats are needed to reach 800 and
    // descriptions end at 833 to 835 bytes. With names and schemas, 1,000 tools come to about 1
    // MB.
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
    const auto out =
        brindlecoast::service::deferred_tools::prepare(body, brindlecoast::service::dialect::Provider::anthropic, {"m"});
    const double elapsed = since(start);
    state.SetIterationTime(elapsed);
    // No store takes part, so its time is 0, and report() is told below to leave out the store and
    // engine figures.
    latencies.add(elapsed, 0);
    // The empty check protects the access to the first change: a call that defers nothing reports
    // 0.
    deferred = out.changes.empty() ? 0 : static_cast<std::size_t>(out.changes[0].at("deferred_tools").as_int());
  }
  latencies.report(state, false);
  // Measures the tools array alone, without the rest of the body, and after the loop, so
  // serialising it costs no measured time.
  state.counters["catalogue_kb"] = static_cast<double>(core::dumps(body.at("tools")).size()) / 1024.0;
  state.counters["deferred"] = static_cast<double>(deferred);
}
// No range is registered because the function does not read state.range and has no Backend to
// choose.
BENCHMARK(BM_Deferral)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
