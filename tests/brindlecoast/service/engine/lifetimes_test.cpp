// No marker without its original, at every time: under "lossy_code" with
// every pass on, every handle in a sent body reads back exactly from the
// elision store, before and after the store's lifetime, whatever the store
// does. The engine's caches and the store share one hand-moved clock.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine_hooks.hpp"
#include "durable_testing.hpp"
#include "engine_testing.hpp"

namespace brindlecoast::service::engine {
namespace {

using namespace testing;

std::string python_file(int functions, int seed) {
  std::string out = "import sys\n\n";
  for (int f = 0; f < functions; ++f) {
    out += "def handler_" + std::to_string(f) + "(event):\n";
    for (int l = 0; l < 40; ++l) {
      out += "    step_" + std::to_string(l) + " = event.get(" + std::to_string(seed * 100 + l) + ") or sys.maxsize\n";
    }
    out += "\n";
  }
  return out;
}

std::string noisy_log(int n, int seed) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += i % 15 < 10 ? "DEBUG probe " + std::to_string(seed * 1000 + i) + " " +
                             core::sha256_hex(std::to_string(i + seed)).substr(0, 20) + "\n"
                       : "INFO step " + std::to_string(i) + " done\n";
  }
  return out;
}

Json call(const std::string& id, const std::string& name, Json input) {
  return Json::object(
      {{"role", "assistant"},
       {"content", Json::array({Json::object(
                       {{"type", "tool_use"}, {"id", Json(id)}, {"name", Json(name)}, {"input", std::move(input)}})})}});
}
Json result(const std::string& id, const std::string& text) {
  return Json::object(
      {{"role", "user"},
       {"content", Json::array({Json::object(
                       {{"type", "tool_result"}, {"tool_use_id", Json(id)}, {"content", Json(text)}})})}});
}

// A conversation with every lossy pass's food: a file read twice (stale
// read, and code elision of the newest read), a noisy log (offload), an old
// "COLD:" output (cold history), growing by `turn`.
Json conversation(int turn) {
  JsonArray messages{Json::object({{"role", "user"}, {"content", "make the handlers faster"}})};
  messages.push_back(call("r1", "Read", Json::object({{"file_path", "app/handlers.py"}})));
  messages.push_back(result("r1", python_file(6, 1)));
  messages.push_back(call("s1", "shell", Json::object({{"command", "make test"}})));
  messages.push_back(result("s1", "COLD: " + noisy_log(20, 9)));
  messages.push_back(call("s2", "shell", Json::object({{"command", "make bench"}})));
  messages.push_back(result("s2", noisy_log(240, 2)));
  messages.push_back(call("r2", "Read", Json::object({{"file_path", "app/handlers.py"}})));
  messages.push_back(result("r2", python_file(6, 2)));
  for (int t = 0; t < turn; ++t) {
    messages.push_back(Json::object({{"role", "assistant"}, {"content", "turn " + std::to_string(t)}}));
    messages.push_back(Json::object({{"role", "user"}, {"content", "continue " + std::to_string(t)}}));
  }
  return Json::object({{"model", "claude-x"}, {"messages", Json(std::move(messages))}});
}

struct Rig {
  ManualClock clock;
  Engine engine{DEFAULT_CACHE_BYTES, 3600, clock};
  MemoryDurable store{clock};
  std::string scope = Engine::scope("tenant", "anthropic", "claude-x", {});

  Rig() {
    engine.code_elision = std::make_shared<ToyElision>();
    engine.chunk_selection = std::make_shared<ToyChunks>();
    engine.cold_history = std::make_shared<ToyCold>();
    engine.optimizer = [](std::string_view text, const optimizer::router::Options&) { return kept(text, "no_gain"); };
  }

  ApplyOptions options() {
    ApplyOptions o;
    o.fidelity = std::string(LOSSY_CODE);
    o.budget_ms = 60'000;
    o.stale_reads = true;
    o.offload_tools = true;
    o.cold_history = true;
    o.elision = DurablePair{&store, "t1"};
    return o;
  }

  // Every handle of the sent body reads back, and every text read back is
  // the one its handle names.
  void expect_recoverable(const Json& sent, const std::string& when) {
    const std::set<std::string> handles = handles_in(sent);
    const Elisions texts = store.stored("t1", {handles.begin(), handles.end()});
    EXPECT_EQ(texts.size(), handles.size()) << when;
    for (const auto& [handle, text] : texts) {
      EXPECT_EQ(core::sha256_hex(text).substr(0, handle.size()), handle) << when;
    }
  }
};

TEST(EngineLifetimes, EveryHandleOfEverySentBodyReadsBackAtEveryTime) {
  Rig rig;
  std::mt19937 random(20);
  std::uniform_int_distribution<int> step(1, 900);
  int turn = 0;
  std::size_t lossy_turns = 0;
  // Three hours of a conversation in irregular steps, past several lifetimes
  // of the stored originals.
  // The body passes are switched at random: their switches key the sent
  // forms but not the sticky decisions, so later turns meet both replayed
  // forms and sticky decisions of earlier ones.
  std::bernoulli_distribution coin(0.5);
  for (double elapsed = 0; elapsed < 3 * 3600; ++turn) {
    ApplyOptions options = rig.options();
    options.stale_reads = coin(random);
    options.cold_history = coin(random);
    const ApplyResult result = rig.engine.apply(conversation(turn % 4), rig.scope, options);
    const Json& sent = result.body ? *result.body : conversation(turn % 4);
    if (!handles_in(sent).empty()) ++lossy_turns;
    rig.expect_recoverable(sent, "turn " + std::to_string(turn) + " at " + std::to_string(elapsed));
    const int seconds = step(random);
    rig.clock.advance(seconds);
    elapsed += seconds;
    // What went out a moment ago is still recoverable now, or the next turn
    // sends it afresh.
  }
  EXPECT_EQ(lossy_turns, static_cast<std::size_t>(turn));
}

TEST(EngineLifetimes, ALossyStickyDecisionIsNotExtendedByItsHits) {
  Rig rig;
  auto chunks = std::make_shared<ToyChunks>();
  rig.engine.chunk_selection = chunks;
  const ApplyResult first = rig.engine.apply(conversation(0), rig.scope, rig.options());
  const int selects = chunks->selects.load();
  // Other settings of the sent forms, the same sticky decisions: the noisy
  // log is answered by its sticky decision.
  ApplyOptions other = rig.options();
  other.stale_reads = false;
  other.cold_history = false;
  rig.clock.advance(3000);
  rig.engine.apply(conversation(1), rig.scope, other);
  EXPECT_EQ(chunks->selects.load(), selects);
  // That hit did not extend the decision: shortly before the originals
  // lapse it has lapsed, and the log is decided afresh, its originals stored
  // again under the same handles.
  rig.clock.advance(3600 - 3000 - ORIGINALS_MARGIN / 2);
  const ApplyResult late = rig.engine.apply(conversation(1), rig.scope, other);
  EXPECT_EQ(chunks->selects.load(), selects + 1);
  rig.clock.advance(ORIGINALS_MARGIN);
  rig.expect_recoverable(*late.body, "after the first originals lapsed");
  const std::set<std::string> before = handles_in(*first.body);
  for (const std::string& handle : handles_in(*late.body)) {
    if (handle.size() == 24) {
      EXPECT_TRUE(before.contains(handle)) << handle;
    }
  }
}

TEST(EngineLifetimes, InjectedStoreFailuresNeverLeaveAMarkerWithoutItsOriginal) {
  struct Case {
    const char* name;
    std::function<void(MemoryDurable&)> set;
  };
  const std::vector<Case> cases = {
      {"refusals", [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::Refuse; }},
      {"no encryption key", [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::NoKey; }},
      {"database errors", [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::Database; }},
      {"rows that do not open", [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::Unreadable; }},
      {"partial stores", [](MemoryDurable& s) { s.new_rows_per_call = 3; }},
      {"one handle unreported",
       [](MemoryDurable& s) { s.unreported = ToyChunks().select(noisy_log(240, 2), nullptr, 0, 0, true)->table[0].first; }},
  };
  for (const Case& c : cases) {
    Rig rig;
    // Something fetched earlier, to be re-inserted.
    const std::string fetched = "fetched text";
    rig.store.store_elisions("t1", {{core::sha256_hex(fetched).substr(0, 24), fetched}}, ELISION_TTL);
    rig.engine.mark_recovered(rig.scope, {{core::sha256_hex(fetched).substr(0, 24), fetched}},
                              Engine::anchor_key(conversation(0)));
    c.set(rig.store);
    for (int turn = 0; turn < 3; ++turn) {
      const Json body = conversation(turn);
      ApplyResult result;
      ASSERT_NO_THROW(result = rig.engine.apply(body, rig.scope, rig.options())) << c.name;
      rig.expect_recoverable(result.body ? *result.body : body, c.name);
      rig.clock.advance(1200);
    }
  }
}

// The program's own chunk selection under the same faults: a log that its
// rule hides whole goes out as a marker only when the store returned the
// marker's handle.
TEST(EngineLifetimes, ChunkSelectionUnderStoreFaultsSendsOnlyReturnedHandles) {
  std::string log;
  for (int i = 0; i < 400; ++i) log += "worker pool probe round " + std::to_string(i % 7) + " settled quietly\n";
  JsonArray messages{Json::object({{"role", "user"}, {"content", "why is it slow"}})};
  messages.push_back(call("b1", "shell", Json::object({{"command", "tail worker.out"}})));
  messages.push_back(result("b1", log));
  const Json body = Json::object({{"model", "claude-x"}, {"messages", Json(std::move(messages))}});
  const std::shared_ptr<const ChunkSelection> chunks = engine_hooks::chunk_selection();
  const std::optional<Offload> hidden = chunks->select(log, nullptr, 0.6, 500, true);
  ASSERT_TRUE(hidden);
  const std::string handle = hidden->table.at(0).first;

  struct Case {
    const char* name;
    std::function<void(MemoryDurable&)> set;
    bool marker;
  };
  const std::vector<Case> cases = {
      {"a store that keeps everything", [](MemoryDurable&) {}, true},
      {"refusals", [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::Refuse; }, false},
      {"database errors", [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::Database; }, false},
      {"a quota reached", [](MemoryDurable& s) { s.new_rows_per_call = 0; }, false},
      {"the handle unreported", [&](MemoryDurable& s) { s.unreported = handle; }, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.engine.chunk_selection = chunks;
    c.set(rig.store);
    ApplyResult sent;
    ASSERT_NO_THROW(sent = rig.engine.apply(body, rig.scope, rig.options())) << c.name;
    const Json& out = sent.body ? *sent.body : body;
    EXPECT_EQ(handles_in(out).contains(handle), c.marker) << c.name;
    rig.expect_recoverable(out, c.name);
  }
}

// Twenty turns of a conversation that gains a large log each turn, five
// minutes apart, so that the originals' lifetime passes: every message sent
// on one turn goes out again byte for byte on the next, and every marker
// reads back.
TEST(EngineLifetimes, ChunkMarkersStayTheSameAcrossTurnsAndLifetimes) {
  Rig rig;
  rig.engine.chunk_selection = engine_hooks::chunk_selection();
  // Words in an order the codec cannot fold into a few runs; nothing the
  // rule keeps (no error, no term, nothing the request names).
  const auto log_of = [](int n) {
    static const char* const kWords[] = {"slowly", "drain", "pass", "round", "quietly", "settled", "worker",
                                         "batch", "moved", "along", "steady", "again", "later"};
    std::string log;
    for (int i = 0; i < 300; ++i) {
      for (int w = 0; w < 6; ++w) log += std::string(kWords[(i * 7 + w * 5 + n * 3 + i / 13) % 13]) + (w < 5 ? " " : "\n");
    }
    return log;
  };
  JsonArray messages{Json::object({{"role", "user"}, {"content", "watch the queue"}})};
  std::vector<std::string> previous;
  std::size_t markers = 0;
  for (int turn = 0; turn < 20; ++turn) {
    const std::string id = "q" + std::to_string(turn);
    messages.push_back(call(id, "shell", Json::object({{"command", "drain " + std::to_string(turn)}})));
    messages.push_back(result(id, log_of(turn)));
    const Json body = Json::object({{"model", "claude-x"}, {"messages", Json(messages)}});
    const ApplyResult sent = rig.engine.apply(body, rig.scope, rig.options());
    const Json& out = sent.body ? *sent.body : body;
    rig.expect_recoverable(out, "turn " + std::to_string(turn));
    std::vector<std::string> now;
    for (const Json& message : out.at("messages").as_array()) now.push_back(core::dumps(message));
    for (std::size_t m = 0; m < previous.size(); ++m) EXPECT_EQ(now.at(m), previous[m]) << "turn " << turn << " message " << m;
    markers = handles_in(out).size();
    previous = std::move(now);
    rig.clock.advance(300);
  }
  EXPECT_EQ(markers, 13u);  // twenty logs, thirteen of them distinct
}

TEST(EngineConcurrent, ManyThreadsOneEngineOneTenantWithRecoveredStateInterleaved) {
  Rig rig;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        const Json body = conversation((t + i) % 5);
        switch ((t + i) % 4) {
          case 0: {
            const std::string text = "fetched " + std::to_string(t) + "/" + std::to_string(i);
            const std::string handle = core::sha256_hex(text).substr(0, 24);
            rig.store.store_elisions("t1", {{handle, text}}, ELISION_TTL);
            rig.engine.mark_recovered(rig.scope, {{handle, text}}, Engine::anchor_key(body));
            break;
          }
          case 1:
            rig.engine.restore_recovered(rig.scope, {core::sha256_hex(std::to_string(i)).substr(0, 24)});
            break;
          case 2:
            if (i % 6 == 2) rig.engine.forget_recovered(rig.scope);
            rig.engine.recovery_version(rig.scope);
            break;
          default:
            break;
        }
        const ApplyResult result = rig.engine.apply(body, rig.scope, rig.options());
        const Json& sent = result.body ? *result.body : body;
        const std::set<std::string> handles = handles_in(sent);
        if (rig.store.stored("t1", {handles.begin(), handles.end()}).size() != handles.size()) failed = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(failed.load());
}

}  // namespace
}  // namespace brindlecoast::service::engine
