// The engine on the tenant store's durable state, on SQLite and PostgreSQL:
// stale reads stored sealed and read back exact, a policy that stores
// nothing, the shared cache across engines, no tenant row held while the
// optimizer runs, the lifetimes of lossy forms under moved clocks, and many
// threads of one tenant with the recovered state interleaved.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/read_lifecycle.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "durable_testing.hpp"
#include "engine_testing.hpp"
#include "support/database/test_database.hpp"

namespace brindlecoast::service::engine {
namespace {

using namespace testing;
using test_support::Backend;

constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The three lossy flags move together, while sharing is separate, so a tenant can allow elision
// without the shared cache.
Json flags(bool lossy, bool shared) {
  return Json::object({{"read_lifecycle_enabled", lossy},
                       {"code_elision_enabled", lossy},
                       {"cold_history_enabled", lossy},
                       {"shared_cache_enabled", shared}});
}

Json read_call(const std::string& id, const std::string& path) {
  return Json::object(
      {{"role", "assistant"},
       {"content", Json::array({Json::object({{"type", "tool_use"},
                                              {"id", Json(id)},
                                              {"name", "Read"},
                                              {"input", Json::object({{"file_path", Json(path)}})}})})}});
}
// The id must equal the one given to read_call, since it is what ties a result to its call and so
// to a path.
Json tool_result(const std::string& id, const std::string& text) {
  return Json::object(
      {{"role", "user"},
       {"content", Json::array({Json::object(
                       {{"type", "tool_result"}, {"tool_use_id", Json(id)}, {"content", Json(text)}})})}});
}

// Versions differ in the header and in the values: option_3 reads '3' in version 1 and '6' in
// version 2. They therefore hash to different handles. The accented letters put non-ASCII bytes in
// the text, so an exact read back covers those too.
std::string file_version(int version) {
  std::string out = "# config loader, version " + std::to_string(version) + " \u00e9t\u00e9\n";
  for (int i = 0; i < 30; ++i) {
    out += "    option_" + std::to_string(i) + " = read_setting('" + std::to_string(i * version) + "')\n";
  }
  return out;
}

// A file read twice, a log the optimizer packs, and the user's ask.
Json conversation(int turns = 0) {
  // Positions matter to the tests: the ask is message 0, the first read's result message 2, the
  // log message 4 and the second read's result message 6.
  JsonArray messages{Json::object({{"role", "user"}, {"content", "fix the loader"}})};
  messages.push_back(read_call("r1", "conf/loader.txt"));
  messages.push_back(tool_result("r1", file_version(1)));
  messages.push_back(Json::object(
      {{"role", "assistant"},
       {"content", Json::array({Json::object({{"type", "tool_use"},
                                              {"id", "b1"},
                                              {"name", "bash"},
                                              {"input", Json::object({{"command", "make"}})}})})}}));
  messages.push_back(tool_result("b1", log_text(120)));
  messages.push_back(read_call("r2", "conf/loader.txt"));
  messages.push_back(tool_result("r2", file_version(2)));
  // Extra turns go at the end only, two messages each, so conversations of different lengths share
  // the same first seven messages.
  for (int t = 0; t < turns; ++t) {
    messages.push_back(Json::object({{"role", "assistant"}, {"content", "step " + std::to_string(t)}}));
    messages.push_back(Json::object({{"role", "user"}, {"content", "next " + std::to_string(t)}}));
  }
  return Json::object({{"model", "claude-x"}, {"messages", Json(std::move(messages))}});
}

// Runs each test against a fresh tenant "t1" that allows lossy forms and sharing. Members are
// destroyed in reverse order, so the store goes before the database and the clock it was set up
// with.
class EngineOnStore : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(db, GetParam());
    store = std::make_unique<storage::Store>(db->url(), kKey, true, "", brindlecoast::service::storage_modules());
    durable::of(*store).clock = wall;
    store->create_tenant("t1", flags(true, true));
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped early, and then no store exists to close.
    if (store) store->close();
  }

  ApplyOptions lossy(const std::string& tenant = "t1") {
    ApplyOptions options;
    options.fidelity = std::string(LOSSY_CODE);
    options.stale_reads = true;
    options.budget_ms = 60'000;
    // The pair points into the fixture's store, so the options are valid only while that store
    // lives. The tenant named here decides whose policy and rows apply.
    options.elision = DurablePair{&durable::of(*store).engine_port(), tenant};
    return options;
  }

  core::ManualClock wall{1'767'225'600.0};
  std::optional<test_support::TestDatabase> db;
  std::unique_ptr<storage::Store> store;
  // The scope names t1 even in the test that stores as "plain": engine state is keyed by this
  // string, durable state by the tenant in the options.
  std::string scope = Engine::scope("t1", "anthropic", "claude-x", {});
};

TEST_P(EngineOnStore, StaleReadsAreStoredSealedAndReadBackExact) {
  Engine engine;
  const Json body = conversation();
  const ApplyResult result = engine.apply(body, scope, lossy());
  ASSERT_TRUE(result.body);
  const std::string original = file_version(1);
  // A stale read's handle is the first 12 hexadecimal digits of its original's SHA-256, so the
  // test can work out the expected marker without asking the engine.
  const std::string handle = core::sha256_hex(original).substr(0, 12);
  const std::string sent =
      result.body->at("messages").as_array()[2].at("content").as_array()[0].at("content").as_string();
  // Message 2 is replaced because message 6 holds a later read of the same path, which makes the
  // first one "superseded".
  EXPECT_EQ(sent, read_lifecycle::marker(handle, "conf/loader.txt", "superseded"));
  EXPECT_EQ(durable::of(*store).read_elisions("t1", {handle}), (Elisions{{handle, original}}));
  // Another tenant finds nothing under the handle.
  store->create_tenant("t2", flags(true, false));
  EXPECT_TRUE(durable::of(*store).read_elisions("t2", {handle}).empty());
}

TEST_P(EngineOnStore, APolicyWithoutElisionFlagsStoresNothingAndSendsNoMarker) {
  store->create_tenant("plain", Json::object());
  Engine engine;
  const Json body = conversation();
  // The options still ask for lossy code and stale reads, so it is the tenant's empty policy alone
  // that has to keep markers out of the body.
  const ApplyResult result = engine.apply(body, scope, lossy("plain"));
  EXPECT_TRUE(handles_in(sent_body(result, body)).empty());
  for (const Json& change : result.changes) EXPECT_NE(change.at("encoding"), Json("stale_read_v1"));
}

TEST_P(EngineOnStore, TheSharedCacheAnswersAFreshEngine) {
  ApplyOptions options = lossy();
  options.shared = DurablePair{&durable::of(*store).engine_port(), "t1"};
  Engine first;
  const ApplyResult computed = first.apply(conversation(), scope, options);
  std::size_t packed = 0;
  // Stale reads are left out of the count because they go through the elision store; the remaining
  // changes are the ones the shared cache has to answer.
  for (const Json& change : computed.changes) packed += change.at("encoding") != Json("stale_read_v1") ? 1 : 0;
  // Without at least one packed text the comparison of hits below would hold trivially.
  ASSERT_GE(packed, 1u);

  Engine second;
  CountingOptimizer counting;
  // The second engine starts with empty caches of its own, so zero optimizer calls means that
  // every answer came from the shared state.
  second.optimizer = counting.hook();
  const ApplyResult answered = second.apply(conversation(), scope, options);
  EXPECT_EQ(counting.calls(), 0);
  EXPECT_GE(answered.hits, static_cast<std::int64_t>(packed));
  EXPECT_EQ(*answered.body, *computed.body);
}

TEST_P(EngineOnStore, NoTenantRowIsHeldWhileTheOptimizerRunsForASharedMiss) {
  if (GetParam() == Backend::SqliteMemory) GTEST_SKIP() << "one connection only";
  ApplyOptions options;
  options.budget_ms = 60'000;
  options.shared = DurablePair{&durable::of(*store).engine_port(), "t1"};
  Engine engine;
  std::vector<std::string> outcomes;
  // The hook runs in the middle of apply() and tries, from a second connection, to take the lock
  // that a transaction left open would hold. Success shows that the engine holds none at that
  // moment.
  engine.optimizer = [&](std::string_view text, const optimizer::router::Options& o) {
    std::unique_ptr<sql::Connection> other = db->connect();
    try {
      if (db->postgres()) {
        other->execute("BEGIN");
        // NOWAIT makes a held row fail at once. Waiting would hang the test, because the holder
        // would be the very request that is waiting for this hook.
        other->execute("SELECT id FROM tenants WHERE id = :id FOR UPDATE NOWAIT", {{"id", "t1"}});
      } else {
        // SQLite has no row locks, so the write lock of the whole database stands in for the row.
        // A zero timeout again turns waiting into an immediate error.
        other->execute("PRAGMA busy_timeout = 0");
        other->execute("BEGIN IMMEDIATE");
      }
      // Gives the lock back before the engine goes on to write its result to the same database.
      other->execute("ROLLBACK");
      outcomes.emplace_back("taken");
    } catch (const sql::DatabaseError& error) {
      outcomes.emplace_back(std::string("held: ") + error.what());
    }
    return optimizer::router::optimize(text, o);
  };
  engine.apply(messages_body({log_text(120), records_text(48)}), scope, options);
  // The log and the records are two separate misses, hence two entries. A held lock would show up
  // with the database's own message.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"taken", "taken"}));
}

TEST_P(EngineOnStore, NoMarkerOutlivesItsOriginalUnderMovedClocks) {
  ManualClock clock(1'767'225'600.0 + 1000.0, 1000.0);
  // Store and engine read the same clock, so one advance ages the stored rows and the engine's
  // cached results together.
  durable::of(*store).clock = clock;
  Engine engine(DEFAULT_CACHE_BYTES, 3600, clock);
  engine.code_elision = std::make_shared<ToyElision>();
  engine.chunk_selection = std::make_shared<ToyChunks>();
  engine.cold_history = std::make_shared<ToyCold>();
  std::mt19937 random(7);
  std::uniform_int_distribution<int> step(1, 1200);
  std::bernoulli_distribution coin(0.5);
  // Steps of 1 to 1200 seconds over 9000 seconds land before and after the engine's 3600-second
  // lifetime, so some requests can reuse cached forms and others find them expired. The fixed seed
  // repeats the same steps with a given standard library.
  for (double elapsed = 0; elapsed < 2.5 * 3600;) {
    ApplyOptions options = lossy();
    options.offload_tools = true;
    options.cold_history = true;
    // Switching stale reads on and off at random also covers a marker decided earlier that meets a
    // request with different options.
    options.stale_reads = coin(random);
    const Json body = conversation(static_cast<int>(elapsed) % 3);
    const ApplyResult result = engine.apply(body, scope, options);
    const std::set<std::string> handles = handles_in(sent_body(result, body));
    const Elisions texts = durable::of(*store).read_elisions("t1", {handles.begin(), handles.end()});
    EXPECT_EQ(texts.size(), handles.size()) << "at " << elapsed;
    // Handles are 12 or 24 digits long depending on the pass, so the hash is cut to the length of
    // each handle.
    for (const auto& [handle, text] : texts) EXPECT_EQ(core::sha256_hex(text).substr(0, handle.size()), handle);
    const int seconds = step(random);
    clock.advance(seconds);
    elapsed += seconds;
  }
}

TEST_P(EngineOnStore, ConcurrentRequestsOfOneTenantWithRecoveredStateInterleaved) {
  if (GetParam() == Backend::SqliteMemory) GTEST_SKIP() << "one connection only";
  Engine engine;
  engine.cold_history = std::make_shared<ToyCold>();
  ApplyOptions options = lossy();
  options.cold_history = true;
  options.shared = DurablePair{&durable::of(*store).engine_port(), "t1"};
  // What went wrong, for the failure message: a flake must say what it was.
  std::mutex lock;
  std::vector<std::string> unrecoverable;
  std::vector<std::string> failures;
  // GoogleTest checks run after the join; until then the threads collect their findings here under
  // one lock.
  const auto note = [&](std::vector<std::string>& into, std::string what) {
    std::lock_guard guard(lock);
    into.push_back(std::move(what));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        try {
          const Json body = conversation((t + i) % 4);
          const std::string text = "fetched by " + std::to_string(t) + " at " + std::to_string(i);
          const std::string handle = core::sha256_hex(text).substr(0, 24);
          // Thread and turn choose the action: thread 0 marks a text at turns 0 and 3, restores at
          // 1 and 4, and does neither at 2 and 5.
          switch ((t + i) % 3) {
            case 0:
              // The text is stored before its handle is marked, first in the durable state and
              // then in the engine, so a handle that another thread restores already has its
              // original in the store.
              durable::of(*store).store_elisions("t1", {{handle, text}});
              durable::of(*store).mark_recovered("t1", scope, {{handle, text}});
              engine.mark_recovered(scope, {{handle, text}}, Engine::anchor_key(body));
              break;
            case 1:
              engine.restore_recovered(scope, durable::of(*store).recovered_handles("t1", scope));
              break;
            default:
              // Only threads 1, 4 and 7 get here at turn 4, since (t + 4) % 3 must be 2; the scope
              // is forgotten three times in all.
              if (i == 4) engine.forget_recovered(scope);
              break;
          }
          const ApplyResult result = engine.apply(body, scope, options);
          const std::set<std::string> handles = handles_in(sent_body(result, body));
          const Elisions texts = durable::of(*store).read_elisions("t1", {handles.begin(), handles.end()});
          // Both sides hold distinct handles, so a difference in size means that a marker was sent
          // whose original cannot be read back.
          if (texts.size() != handles.size()) {
            std::string missing;
            for (const std::string& wanted : handles) {
              const bool found =
                  std::any_of(texts.begin(), texts.end(), [&](const auto& entry) { return entry.first == wanted; });
              if (!found) missing += " " + wanted;
            }
            note(unrecoverable, "thread " + std::to_string(t) + " turn " + std::to_string(i) + ":" + missing);
          }
        } catch (const std::exception& error) {
          // An exception that left the thread function would end the whole program through
          // std::terminate, so it is recorded as a failure instead.
          note(failures, "thread " + std::to_string(t) + " turn " + std::to_string(i) + ": " + error.what());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unrecoverable, std::vector<std::string>{}) << "markers whose originals are not stored";
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// The in-memory database takes part in the suite, but the tests that need a second connection skip
// themselves on it.
INSTANTIATE_TEST_SUITE_P(Backends, EngineOnStore,
                         ::testing::Values(Backend::SqliteMemory, Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
}  // namespace brindlecoast::service::engine
