// Stale reads inside Engine::apply: store before replace, the store's
// failure modes, replayed and frozen messages, and the records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/degraded.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/read_lifecycle.hpp"
#include "durable_testing.hpp"
#include "engine_testing.hpp"

namespace brindlecoast::service::engine {
namespace {

using namespace testing;

// Builds conversations in which an agent reads the same files again and again, runs them through
// Engine::apply, and checks which reads go out as markers. The helpers fix the layout: message 0
// is the user's, and read n has its call at position 1 + 2n and its result at 2 + 2n, which is
// where the literal positions in the tests come from. The fixture's engine and store last for one
// whole test, so a second apply sees what the first one remembered. Tests that walk a table of
// store failures build a new engine and store for each case.
Json read_call(const std::string& id, const std::string& path) {
  return Json::object(
      {{"role", "assistant"},
       {"content", Json::array({Json::object({{"type", "tool_use"},
                                              {"id", Json(id)},
                                              {"name", "Read"},
                                              {"input", Json::object({{"file_path", Json(path)}})}})})}});
}
Json read_result(const std::string& id, const std::string& text) {
  return Json::object(
      {{"role", "user"},
       {"content", Json::array({Json::object(
                       {{"type", "tool_result"}, {"tool_use_id", Json(id)}, {"content", Json(text)}})})}});
}

// A conversation that reads each path in `paths` in turn, `rounds` times:
// every read but the last of its path is superseded.
Json reading_body(const std::vector<std::string>& paths, int rounds, const std::string& latest = "go on") {
  // With paths {a.py, b.py} and two rounds the results sit at 2 (a.py), 4 (b.py), 6 (a.py) and 8
  // (b.py); the first round's two are the superseded ones.
  JsonArray messages{Json::object({{"role", "user"}, {"content", "tidy the parser"}})};
  int n = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& path : paths) {
      // The id runs on over rounds and paths, so each result answers exactly one call.
      const std::string id = "r" + std::to_string(n++);
      messages.push_back(read_call(id, path));
      // The round number goes into the text and into each computed value, so two reads of one path
      // differ and get different handles. The 40 lines make the text much longer than a marker,
      // which the token comparison in the first test relies on.
      std::string text = "contents of " + path + " in round " + std::to_string(round) + "\n";
      for (int line = 0; line < 40; ++line) {
        text += "    value_" + std::to_string(line) + " = compute(" + std::to_string(line * 7 + round) + ")\n";
      }
      messages.push_back(read_result(id, text));
    }
  }
  // The closing user message follows the last read, so that read is not the end of the
  // conversation.
  messages.push_back(Json::object({{"role", "user"}, {"content", Json(latest)}}));
  return Json::object({{"model", "claude-x"}, {"messages", Json(std::move(messages))}});
}

// Works only at the position of a tool result: a plain user message holds its content as a text,
// not as the list of blocks this expects.
std::string slot_text(const Json& body, std::size_t position) {
  return body.at("messages").as_array()[position].at("content").as_array()[0].at("content").as_string();
}

class StaleReads : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so the clock has to stay above the engine
  // and the store, which are both constructed from it.
  ManualClock clock;
  Engine engine{DEFAULT_CACHE_BYTES, 3600, clock};
  MemoryDurable store{clock};
  std::string scope = Engine::scope("tenant", "anthropic", "claude-x", {});

  // Options that let stale reads run: the lossy_code fidelity, the switch, and a store with its
  // tenant. The next test but one takes these away singly. The pair points at the fixture's store,
  // so a test with a store of its own must replace options.elision.
  ApplyOptions lossy() {
    ApplyOptions options;
    options.fidelity = std::string(LOSSY_CODE);
    options.stale_reads = true;
    options.budget_ms = 60'000;
    options.elision = DurablePair{&store, "t1"};
    return options;
  }
};

// Two reads of one path put the obsolete result at position 2 and the current one at 4. Only
// position 2 may change.
TEST_F(StaleReads, FirstReadBecomesAMarkerWhoseOriginalIsStored) {
  const Json body = reading_body({"src/a.py"}, 2);
  // A copy taken beforehand shows that apply puts the marker in a new body and leaves the caller's
  // body as it was.
  const Json before = body;
  const ApplyResult result = engine.apply(body, scope, lossy());
  EXPECT_EQ(body, before);
  ASSERT_TRUE(result.body);
  const std::string original = slot_text(body, 2);
  // The handle is the first 12 hex digits of the SHA-256 of the original text, so it can be
  // computed here without asking the engine.
  const std::string handle = core::sha256_hex(original).substr(0, 12);
  EXPECT_EQ(slot_text(*result.body, 2), read_lifecycle::marker(handle, "src/a.py", "superseded"));
  EXPECT_EQ(slot_text(*result.body, 4), slot_text(body, 4));
  EXPECT_EQ(store.stored("t1", {handle}), (Elisions{{handle, original}}));
  ASSERT_EQ(result.changes.size(), 1u);
  std::vector<std::string> names;
  // Collects the keys in the order the record holds them, so the check pins their order as well as
  // the set. A first-time record has no "carried" key.
  for (const auto& [name, value] : result.changes[0].as_object()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"encoding", "before_tokens", "after_tokens", "fidelity",
                                             "optimizer_version"}));
  EXPECT_EQ(result.changes[0].at("encoding"), Json("stale_read_v1"));
  EXPECT_EQ(result.changes[0].at("fidelity"), Json("lossy_code"));
  EXPECT_GT(result.changes[0].at("before_tokens").as_int(), result.changes[0].at("after_tokens").as_int());
}

// Each case removes one condition from a setup that would otherwise yield a marker at position 2.
// The text there must stay and no record may appear.
TEST_F(StaleReads, OnlyLossyCodeWithAStoreAndTheSwitchRuns) {
  const Json body = reading_body({"a.py"}, 2);
  struct Case {
    const char* name;
    std::function<void(ApplyOptions&)> change;
  };
  const std::vector<Case> cases = {
      {"value_preserving", [](ApplyOptions& o) { o.fidelity = std::string(VALUE_PRESERVING); }},
      {"byte_exact", [](ApplyOptions& o) { o.fidelity = std::string(BYTE_EXACT); }},
      {"no store", [](ApplyOptions& o) { o.elision.reset(); }},
      {"switch off", [](ApplyOptions& o) { o.stale_reads = false; }},
  };
  for (const Case& c : cases) {
    ApplyOptions options = lossy();
    c.change(options);
    const ApplyResult result = engine.apply(body, scope, options);
    EXPECT_EQ(slot_text(sent_body(result, body), 2), slot_text(body, 2)) << c.name;
    EXPECT_TRUE(result.changes.empty()) << c.name;
  }
  // Checked once after the loop: no case may even have called the store, so the conditions are
  // tested before the originals are written.
  EXPECT_EQ(store.store_calls.load(), 0);
}

// The number of markers must follow what the store confirms. With two candidates, a store that
// takes one new row per call allows one marker, and a store that fails allows none, while apply
// itself still returns.
TEST_F(StaleReads, NoMarkerWithoutItsOriginalWhateverTheStoreDoes) {
  // Two superseded reads (a.py and b.py, each read twice).
  const Json body = reading_body({"a.py", "b.py"}, 2);
  // Position 4 is b.py's first read, after a.py's at 2. This handle is the one the "reports part"
  // case makes the store leave unreported.
  const std::string first_b = core::sha256_hex(slot_text(body, 4)).substr(0, 12);
  struct Case {
    const char* name;
    std::function<void(MemoryDurable&)> set;
    std::size_t markers;
  };
  const std::vector<Case> cases = {
      {"keeps all", [](MemoryDurable&) {}, 2},
      {"keeps part", [](MemoryDurable& s) { s.new_rows_per_call = 1; }, 1},
      {"reports part", [&](MemoryDurable& s) { s.unreported = first_b; }, 1},
      {"refuses", [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::Refuse; }, 0},
      {"no encryption key", [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::NoKey; }, 0},
      {"database error", [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::Database; }, 0},
  };
  // An engine remembers its markers and replays them, so one shared by the cases would carry the
  // markers of "keeps all" into the failing ones.
  for (const Case& c : cases) {
    ManualClock fresh_clock;
    Engine fresh(DEFAULT_CACHE_BYTES, 3600, fresh_clock);
    MemoryDurable fresh_store(fresh_clock);
    c.set(fresh_store);
    ApplyOptions options = lossy();
    options.elision = DurablePair{&fresh_store, "t1"};
    const ApplyResult result = fresh.apply(body, scope, options);
    const Json& sent = sent_body(result, body);
    const std::set<std::string> handles = handles_in(sent);
    EXPECT_EQ(handles.size(), c.markers) << c.name;
    EXPECT_EQ(result.changes.size(), c.markers) << c.name;
    const std::vector<std::string> wanted(handles.begin(), handles.end());
    // Looks up the handles that really went out. A marker sent without its original would make the
    // stored set smaller than the handles.
    EXPECT_EQ(fresh_store.stored("t1", wanted).size(), handles.size()) << c.name;
  }
}

TEST_F(StaleReads, TheFirstListAmongInputMessagesAndContentsIsPlanned) {
  Json body = reading_body({"a.py"}, 2);
  // "input" now exists but is a text, so the plan has to pass over it and use the "messages" list,
  // where one read is obsolete.
  body.as_object().set("input", "not a list");
  const PassResult planned = engine.elide_stale_reads(body, DurablePair{&store, "t1"}, 0);
  EXPECT_EQ(planned.changes.size(), 1u);
  // Neither field is a list here: "contents" is an object. The pass then returns no body and no
  // records.
  const Json none = Json::object({{"input", "x"}, {"contents", Json::object()}});
  const PassResult nothing = engine.elide_stale_reads(none, DurablePair{&store, "t1"}, 0);
  EXPECT_FALSE(nothing.body);
  EXPECT_TRUE(nothing.changes.empty());
}

// Three reads with one and the same text: the first two are superseded, which makes two records,
// but equal texts hash to one handle and so need a single stored row.
TEST_F(StaleReads, IdenticalTextsShareOneStoredOriginal) {
  JsonArray messages{Json::object({{"role", "user"}, {"content", "go"}})};
  for (const char* id : {"a", "b", "c"}) {
    messages.push_back(read_call(id, "same.py"));
    messages.push_back(read_result(id, "unchanged contents\n" + std::string(300, 'y')));
  }
  const Json body = Json::object({{"model", "claude-x"}, {"messages", Json(std::move(messages))}});
  const ApplyResult result = engine.apply(body, scope, lossy());
  EXPECT_EQ(result.changes.size(), 2u);
  EXPECT_EQ(handles_in(*result.body).size(), 1u);
  EXPECT_EQ(store.rows(), 1u);
}

// Three rounds put the results at 2, 4 and 6. With freeze_before = 3, message 2 lies in the frozen
// part and stays although it is obsolete, while message 4 is replaced.
TEST_F(StaleReads, FrozenMessagesStayAndReplayedFormsComeBack) {
  const Json body = reading_body({"a.py"}, 3);
  ApplyOptions options = lossy();
  options.freeze_before = 3;
  const ApplyResult frozen = engine.apply(body, scope, options);
  EXPECT_EQ(slot_text(*frozen.body, 2), slot_text(body, 2));
  EXPECT_NE(slot_text(*frozen.body, 4), slot_text(body, 4));

  // The next turn replays the remembered markers: nothing is stored again
  // for those positions, and the body is the same.
  const ApplyResult first = engine.apply(body, scope, lossy());
  // Counted after the first unfrozen turn, because that turn still has message 2 to replace, which
  // the frozen one left alone.
  const int stores = store.store_calls.load();
  const ApplyResult second = engine.apply(body, scope, lossy());
  EXPECT_EQ(*second.body, *first.body);
  EXPECT_EQ(store.store_calls.load(), stores);
  // Both markers go out again: the savings of both are this turn's too.
  ASSERT_EQ(second.changes.size(), 2u);
  for (const Json& record : second.changes) {
    EXPECT_EQ(record.at("encoding"), Json("stale_read_v1"));
    EXPECT_EQ(record.at("fidelity"), Json("lossy_code"));
    EXPECT_EQ(record.at("carried"), Json(true));
  }
  EXPECT_EQ(spared(second.changes), spared(first.changes));
  EXPECT_GE(second.hits, 2);
}

// Markers are placed apart from the per-text work, so when that work is abandoned the body must
// still carry them, together with the records that account for them.
TEST_F(StaleReads, AFailedPerTextStepKeepsTheMarkersWithTheirRecords) {
  // Two tool outputs the optimizer sees; it fails on them with an invalid
  // value, which abandons the per-text work.
  JsonArray messages = reading_body({"a.py"}, 2).at("messages").as_array();
  // Goes in before the closing user message, call first and result second, so the two reads keep
  // positions 2 and 4.
  messages.insert(messages.end() - 1,
                  {Json::object({{"role", "assistant"},
                                 {"content", Json::array({Json::object({{"type", "tool_use"},
                                                                        {"id", "sh"},
                                                                        {"name", "bash"},
                                                                        {"input", Json::object()}})})}}),
                   read_result("sh", log_text(40))});
  const Json body = Json::object({{"model", "claude-x"}, {"messages", Json(std::move(messages))}});
  engine.optimizer = [](std::string_view, const optimizer::router::Options&) -> optimizer::router::Result {
    throw core::InvalidValue("broken candidate");
  };
  const ApplyResult result = engine.apply(body, scope, lossy());
  ASSERT_TRUE(result.body);
  EXPECT_EQ(handles_in(*result.body).size(), 1u);
  ASSERT_EQ(result.changes.size(), 1u);
  EXPECT_EQ(result.changes[0].at("encoding"), Json("stale_read_v1"));
  EXPECT_EQ(result.changes[0].at("fidelity"), Json("lossy_code"));
  EXPECT_EQ(result.changes[0].at("optimizer_version"), Json(OPTIMIZER_VERSION));
  // On a new engine there is no marker to replay, and the abandoned step may not leave any hits
  // behind.
  EXPECT_EQ(result.hits, 0);
}


// Both reads need storing, yet a failing store adds 1 to the counter and not 2. A store that keeps
// only some rows has answered, so it counts 0 and merely yields fewer markers.
TEST_F(StaleReads, AStoreThatFailsIsCountedOncePerRequest) {
  const Json body = reading_body({"a.py", "b.py"}, 2);
  struct Case {
    const char* name;
    std::function<void(MemoryDurable&)> set;
    std::int64_t counted;
  };
  const std::vector<Case> cases = {
      {"refuses", [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::Refuse; }, 1},
      {"database error", [](MemoryDurable& s) { s.failure = MemoryDurable::Failure::Database; }, 1},
      {"keeps part", [](MemoryDurable& s) { s.new_rows_per_call = 1; }, 0},
  };
  for (const Case& c : cases) {
    ManualClock fresh_clock;
    Engine fresh(DEFAULT_CACHE_BYTES, 3600, fresh_clock);
    degraded::Counters counts;
    fresh.degraded_counts = &counts;
    MemoryDurable fresh_store(fresh_clock);
    c.set(fresh_store);
    ApplyOptions options = lossy();
    options.elision = DurablePair{&fresh_store, "t1"};
    fresh.apply(body, scope, options);
    EXPECT_EQ(counts.value(degraded::Kind::elision_store_failures), c.counted) << c.name;
  }
}
}  // namespace
}  // namespace brindlecoast::service::engine
