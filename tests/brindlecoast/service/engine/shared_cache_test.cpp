// The tenant-shared compression cache inside the per-text transform: hits,
// the failures that mean computing locally, the refusals that propagate, and
// deferrals that are stored nowhere.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/service/degraded.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "durable_testing.hpp"
#include "engine_testing.hpp"

namespace brindlecoast::service::engine {
namespace {

using namespace testing;

// The members are built anew for each test, so no test sees another's entries. The body holds two
// packable texts, which is where the counts of 2 in the tests come from.
class SharedCache : public ::testing::Test {
 protected:
  MemoryDurable shared;
  std::string scope = Engine::scope("tenant", "anthropic", "claude-x", {});
  Json body = messages_body({records_text(48), log_text(120)});

  ApplyOptions with_shared() {
    ApplyOptions options;
    options.budget_ms = 60'000;
    // A pointer to the fixture's store, not a copy, so engines given these options meet on the
    // same entries and a failure set later takes effect for them.
    options.shared = DurablePair{&shared, "t1"};
    return options;
  }
};

// The second engine has no memory of its own yet, so its two hits can only come from the store.
// The third runs under another tenant name and has to compute both texts itself.
TEST_F(SharedCache, AnotherEngineOfTheTenantIsAnsweredFromIt) {
  Engine first;
  const ApplyResult computed = first.apply(body, scope, with_shared());
  ASSERT_EQ(computed.changes.size(), 2u);
  EXPECT_EQ(shared.cached(), 2u);

  Engine second;
  CountingOptimizer counting;
  second.optimizer = counting.hook();
  const ApplyResult answered = second.apply(body, scope, with_shared());
  EXPECT_EQ(counting.calls(), 0);
  EXPECT_EQ(*answered.body, *computed.body);
  EXPECT_EQ(answered.hits, 2);
  // The answers went into the engine's own cache too.
  EXPECT_EQ(second.cache_stats().results.entries, 2u);

  // Another tenant shares nothing.
  Engine third;
  third.optimizer = counting.hook();
  ApplyOptions other = with_shared();
  other.shared->tenant = "t2";
  third.apply(body, scope, other);
  // The counter stood at 0 after the second engine, so both calls belong to the third.
  EXPECT_EQ(counting.calls(), 2);
}

TEST_F(SharedCache, FailuresThatMeanComputingLocally) {
  // Fills the store first. Entries must exist for "Unreadable" to mean anything, and the body
  // computed here is what the local results are compared with.
  Engine seeded;
  const ApplyResult reference = seeded.apply(body, scope, with_shared());
  for (const auto failure : {MemoryDurable::Failure::Unreadable, MemoryDurable::Failure::Database}) {
    shared.failure = failure;
    Engine engine;
    CountingOptimizer counting;
    engine.optimizer = counting.hook();
    const ApplyResult result = engine.apply(body, scope, with_shared());
    EXPECT_EQ(*result.body, *reference.body);
    EXPECT_EQ(counting.calls(), 2);
    // An entry that could not be used is not a hit, even though it is there.
    EXPECT_EQ(result.hits, 0);
  }
  // A database failure after the computation ran: its answer is kept, and
  // the optimizer runs once per text.
  shared.failure = MemoryDurable::Failure::None;
  shared.fail_after_compute = true;
  Engine engine;
  CountingOptimizer counting;
  engine.optimizer = counting.hook();
  // A text not yet in the store, so the computation really runs before the failure strikes. A
  // second call would mean that the finished answer was thrown away.
  const ApplyResult result = engine.apply(messages_body({log_text(90)}), scope, with_shared());
  EXPECT_EQ(result.changes.size(), 1u);
  EXPECT_EQ(counting.calls(), 1);
}

TEST_F(SharedCache, OtherRefusalsPropagate) {
  shared.failure = MemoryDurable::Failure::Refuse;
  Engine engine;
  try {
    engine.apply(body, scope, with_shared());
    // Returns from the test at once, so the missing-key part is not reached if the first refusal
    // did not come.
    FAIL() << "no refusal";
  } catch (const storage::Denied& denied) {
    EXPECT_EQ(denied.code(), "shared_cache_disabled");
    EXPECT_EQ(denied.status(), 403);
  }
  shared.failure = MemoryDurable::Failure::NoKey;
  EXPECT_THROW(engine.apply(body, scope, with_shared()), storage::Denied);
}

TEST_F(SharedCache, ADeferralIsStoredNowhere) {
  for (const char* reason : {"soft_deadline_exceeded", "serialization_expansion", "worker_busy"}) {
    // Each reason gets a new engine. The store is shared by the rounds, so an entry left by one
    // reason would also show in the next.
    Engine engine;
    CountingOptimizer deferring([reason](std::string_view text, const optimizer::router::Options&) {
      return kept(text, reason);
    });
    engine.optimizer = deferring.hook();
    const ApplyResult result = engine.apply(body, scope, with_shared());
    EXPECT_TRUE(result.changes.empty()) << reason;
    EXPECT_EQ(shared.cached(), 0u) << reason;
    EXPECT_EQ(engine.cache_stats().results.entries, 0u) << reason;
  }
}

// "no_gain" is a finished decision, not a deferral, so it is worth storing. The second engine
// learns from the store that both texts stay unchanged: two hits, no change, and the call count
// still at 2.
TEST_F(SharedCache, KeptTextsAreSharedToo) {
  Engine first;
  CountingOptimizer keeping([](std::string_view text, const optimizer::router::Options&) {
    return kept(text, "no_gain");
  });
  first.optimizer = keeping.hook();
  first.apply(body, scope, with_shared());
  EXPECT_EQ(shared.cached(), 2u);
  Engine second;
  second.optimizer = keeping.hook();
  const ApplyResult result = second.apply(body, scope, with_shared());
  EXPECT_EQ(keeping.calls(), 2);
  EXPECT_EQ(result.hits, 2);
  EXPECT_TRUE(result.changes.empty());
}


// Each text computed locally because the shared cache failed, and each text
// the optimizer did not finish, is counted; a refusal that reaches the
// caller is not a degraded request.
TEST_F(SharedCache, WhatItGivesUpIsCounted) {
  // Gives the "do not open" case entries that it can fail on.
  Engine seeded;
  seeded.apply(body, scope, with_shared());
  struct Case {
    const char* name;
    MemoryDurable::Failure failure;
    // Null leaves the engine's default optimizer in place, since in those cases the store is what
    // fails.
    const char* reason;  // the optimizer's, when it does not finish
    degraded::Kind counted;
    std::int64_t times;
  };
  const std::vector<Case> cases = {
      {"a database error", MemoryDurable::Failure::Database, nullptr, degraded::Kind::shared_compression_failures, 2},
      {"entries that do not open", MemoryDurable::Failure::Unreadable, nullptr,
       degraded::Kind::shared_compression_failures, 2},
      {"a failed worker", MemoryDurable::Failure::None, "worker_failed", degraded::Kind::optimizer_deferrals, 2},
      {"a deadline", MemoryDurable::Failure::None, "hard_deadline_exceeded", degraded::Kind::optimizer_deferrals, 2},
  };
  for (const Case& c : cases) {
    Engine engine;
    degraded::Counters counts;
    engine.degraded_counts = &counts;
    if (c.reason) {
      const std::string reason = c.reason;
      engine.optimizer = [reason](std::string_view text, const optimizer::router::Options&) {
        return kept(text, reason);
      };
    }
    shared.failure = c.failure;
    // The optimizer cases leave the store out. It already holds answers for both texts, so the
    // optimizer would not be asked and there would be nothing to count.
    engine.apply(body, scope, c.reason ? ApplyOptions{} : with_shared());
    // Goes through the whole list of counters, so a failure counted under the wrong kind, or under
    // two kinds, is caught as well.
    for (const degraded::Description& counter : degraded::kAll) {
      EXPECT_EQ(counts.value(counter.kind), counter.kind == c.counted ? c.times : 0) << c.name << " " << counter.name;
    }
  }
  shared.failure = MemoryDurable::Failure::Refuse;
  Engine refused;
  degraded::Counters counts;
  refused.degraded_counts = &counts;
  EXPECT_THROW(refused.apply(body, scope, with_shared()), storage::Denied);
  EXPECT_EQ(counts.value(degraded::Kind::shared_compression_failures), 0);
}
}  // namespace
}  // namespace brindlecoast::service::engine
