// Cold history in a serving engine, installed as every builder installs it.

#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/cold_history.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/engine/durable_testing.hpp"
#include "brindlecoast/service/engine_hooks.hpp"
#include "brindlecoast/service/cold_history/cold_history_fixture.hpp"

namespace {

namespace ch = brindlecoast::service::cold_history;
using brindlecoast::core::Json;
using brindlecoast::core::JsonArray;
using namespace brindlecoast::service::engine;
using brindlecoast::service::engine::testing::ManualClock;
using brindlecoast::service::engine::testing::MemoryDurable;
using namespace cold_history_testing;

// These tests run conversations through an engine that has its hooks installed, and look for the
// excerpt marker in the outgoing body. The fixture joins the engine to an in-memory store and a
// manual clock, and its options turn cold history on with that store as the elision target. A
// result is excerpted when its original can be stored, its handle has not been fetched in the
// scope, and the budget leaves time. Otherwise the text goes out without the marker.
class ColdHistoryEngine : public ::testing::Test {
 protected:
  ColdHistoryEngine() : engine(DEFAULT_CACHE_BYTES, 3600, clock) {
    brindlecoast::service::engine_hooks::install(engine);
  }

  ApplyOptions options(double budget_ms = 60'000) {
    ApplyOptions o;
    o.fidelity = std::string(LOSSY_CODE);
    o.cold_history = true;
    // Code elision is off, so a marker found in the body comes from cold history.
    o.elide_code = false;
    o.budget_ms = budget_ms;
    // The options hold a pointer to the fixture's store and the tenant "t1", the same tenant under
    // which the tests read and seed originals.
    o.elision = DurablePair{&store, "t1"};
    return o;
  }

  // The reference points into the result's body, so the result must outlive it, and the body must
  // be present before the call.
  static const std::string& sent(const ApplyResult& result, std::size_t index) {
    return result.body->at("messages").at(index).at("content").at(0).at("content").as_string();
  }

  // Whether any text of the outgoing body carries the marker (the per-text
  // work may pack the others losslessly).
  static bool excerpted(const ApplyResult& result) {
    // A result without a body counts as not excerpted; the check on body comes first because
    // dereferencing an empty one is invalid.
    return result.body && brindlecoast::core::dumps(*result.body).find("pelmora:cold-history") != std::string::npos;
  }

  // Members are built in declaration order: the store and the engine both take the clock, so it
  // has to stay first.
  ManualClock clock;
  MemoryDurable store{clock};
  Engine engine;
};

TEST_F(ColdHistoryEngine, ExcerptGoesOutOnceItsOriginalIsStored) {
  const std::string l = notes();
  const std::string h = brindlecoast::core::sha256_hex(l).substr(0, 24);
  const ApplyResult result = engine.apply(conversation(l), "scope", options());
  ASSERT_TRUE(result.body);
  // rfind with position 0 matches at the start alone, which makes this a "starts with" check on
  // the marker line.
  EXPECT_EQ(sent(result, 2).rfind(ch::marker_line(h), 0), 0u);
  // The handle must lead back to the whole original, not to the excerpt.
  EXPECT_EQ(store.stored("t1", {h}), (Elisions{{h, l}}));
  ASSERT_FALSE(result.changes.empty());
  EXPECT_EQ(result.changes[0].at("encoding"), Json("cold_history_v1"));
  EXPECT_EQ(result.changes[0].at("model_quality_verified"), Json(false));
}

TEST_F(ColdHistoryEngine, StoreFaultsSendNoMarker) {
  for (const MemoryDurable::Failure failure : {MemoryDurable::Failure::Refuse, MemoryDurable::Failure::Database}) {
    store.failure = failure;
    // Each failure gets its own scope, so what the engine keeps for one scope cannot decide the
    // outcome of the next round.
    const ApplyResult result = engine.apply(conversation(notes()), "scope-" + std::to_string(int(failure)), options());
    EXPECT_FALSE(excerpted(result));
  }
}

TEST_F(ColdHistoryEngine, FetchedHandlesStayInFull) {
  const std::string l = notes();
  const std::string h = brindlecoast::core::sha256_hex(l).substr(0, 24);
  store.store_elisions("t1", {{h, l}}, 3600);
  // The original is stored and its handle marked as recovered in the scope that apply uses below;
  // with the store working, the fetched mark is what keeps the text whole.
  engine.mark_recovered("scope", {{h, l}});
  const ApplyResult result = engine.apply(conversation(l), "scope", options());
  EXPECT_FALSE(excerpted(result));
}

TEST_F(ColdHistoryEngine, HalfTheBudgetBoundsThePass) {
  // No time at all: no candidate starts, and every text goes out in full.
  EXPECT_FALSE(excerpted(engine.apply(conversation(notes()), "scope", options(0))));
  // The scope is the same as in the call without time, so sending the text in full once does not
  // prevent a later excerpt.
  EXPECT_TRUE(excerpted(engine.apply(conversation(notes()), "scope", options(60'000))));
}

TEST_F(ColdHistoryEngine, ACandidateThatFailsLeavesTheOthers) {
  // Over 10,000 lines: the selection refuses the text, which stays in full;
  // the next result is still excerpted.
  std::string lines;
  for (int i = 0; i < 12000; ++i) lines += "line " + std::string(1, static_cast<char>('a' + i % 26)) + "\n";
  Json body = conversation(notes());
  JsonArray& list = body.as_object().at("messages").as_array();
  // Both inserts go to position 1, the result first, so the call pushes it to 2 and the pair
  // stands in order. The notes' own result moves from 2 to 4, hence the indexes checked below.
  // begin() is taken anew each time because an insert may invalidate iterators.
  list.insert(list.begin() + 1, result("t0", lines));
  list.insert(list.begin() + 1, call("t0", "Bash"));
  const ApplyResult applied = engine.apply(body, "scope", options());
  ASSERT_TRUE(applied.body);
  EXPECT_EQ(sent(applied, 2).find("pelmora:cold-history"), std::string::npos);
  EXPECT_EQ(sent(applied, 4).rfind("[pelmora:cold-history h=", 0), 0u);
}

}  // namespace
