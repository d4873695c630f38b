// Verdicts on settled requests and the encodings they block per tenant.
#include <gtest/gtest.h>

#include <algorithm>

#include "store_testing.hpp"

namespace brindlecoast::service::storage {
namespace {

using core::Json;
using testing::outcome;

Json changes_of(const std::vector<std::string>& encodings) {
  Json changes = Json::array();
  for (const std::string& encoding : encodings) {
    changes.as_array().push_back(
        Json::object({{"encoding", encoding}, {"before_tokens", 10}, {"after_tokens", 4}}));
  }
  return changes;
}

class FeedbackTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    if (!store_) return;
    for (const char* tenant : {"acme", "beta"}) store().create_tenant(tenant, policy(true));
    freeze_clock(1.7e9);
  }

  static Json policy(bool learning) {
    return Json::object({{"max_inflight", 1000},
                         {"requests_per_minute", 100000},
                         {"tokens_per_minute", 100000000},
                         {"learning_enabled", learning}});
  }

  // `n` settled requests of `tenant` whose changes used `encodings`, each
  // judged now: the first `rejected` rejected, the rest accepted.
  void judge(const std::string& tenant, const std::vector<std::string>& encodings, int n, int rejected) {
    for (int i = 0; i < n; ++i) {
      const std::string request = request_in(tenant, "complete", changes_of(encodings));
      store().feedback(tenant, request, Json(i >= rejected));
    }
  }

  std::string verdict(const std::string& tenant, const std::string& request, const Json& accepted) {
    return outcome([&] { store().feedback(tenant, request, accepted); });
  }
};

TEST_P(FeedbackTest, RecordsOneVerdictPerSettledRequest) {
  const std::string request = request_in("acme", "complete");
  EXPECT_EQ(verdict("acme", request, false), "ok");
  auto stored = rows("SELECT request, tenant, accepted, created FROM feedback").at(0);
  EXPECT_EQ(stored["request"].as_text(), request);
  EXPECT_EQ(stored["tenant"].as_text(), "acme");
  EXPECT_FALSE(stored["accepted"].as_bool());
  EXPECT_EQ(stored["created"].as_double(), 1.7e9);
  EXPECT_EQ(rows("SELECT details FROM audit WHERE action = 'feedback.recorded' AND tenant = 'acme'").at(0).at(0).as_text(),
            "{\"request\": \"" + request + "\", \"accepted\": false}");

  // A second verdict, of either value, is refused and the first stands.
  EXPECT_EQ(verdict("acme", request, true), "feedback_already_recorded 409");
  EXPECT_EQ(verdict("acme", request, false), "feedback_already_recorded 409");
  EXPECT_FALSE(rows("SELECT accepted FROM feedback").at(0).at(0).as_bool());
  EXPECT_EQ(count("feedback"), 1);
  EXPECT_EQ(count("audit", "action = 'feedback.recorded'"), 1);
}

TEST_P(FeedbackTest, RefusalsAndTheirOrder) {
  const std::string pending = request_in("acme", "pending");
  const std::string released = request_in("acme", "pending");
  const std::string unknown = request_in("acme", "unknown");
  const std::string theirs = request_in("beta", "complete");
  struct Case {
    std::string tenant;
    std::string request;
    Json accepted;
    std::string expected;
  };
  const Case cases[] = {
      // The argument is checked first, even for a tenant that does not exist.
      {"nobody", pending, 1, "accepted must be boolean"},
      {"acme", pending, 0, "accepted must be boolean"},
      {"acme", pending, "true", "accepted must be boolean"},
      {"acme", pending, Json(), "accepted must be boolean"},
      {"nobody", pending, true, "unknown_tenant 401"},
      {"acme", pending, true, "request_not_found 404"},
      {"acme", testing::request_id(), true, "request_not_found 404"},
      {"acme", theirs, true, "request_not_found 404"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(c.tenant, c.request, c.accepted), c.expected) << c.tenant << " " << core::dumps(c.accepted);
  }
  EXPECT_EQ(count("feedback"), 0);
  EXPECT_EQ(count("audit", "action = 'feedback.recorded'"), 0);
  // Over once settled, released as stale, or settled unknown.
  store().finish(pending, "acme", 200);
  EXPECT_EQ(verdict("acme", pending, true), "ok");
  clock_.advance(7200);
  store().stale_requests(3600);
  EXPECT_EQ(verdict("acme", released, true), "ok");
  EXPECT_EQ(verdict("acme", unknown, false), "ok");
  EXPECT_EQ(verdict("beta", theirs, true), "ok");
}

TEST_P(FeedbackTest, BlockedEncodingsFromTheLastThirtyDays) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::vector<std::string> blocked;
  };
  const Case cases[] = {
      {"nine rejections of nine", [&] { judge("acme", {"a"}, 9, 9); }, {}},
      {"three of ten", [&] { judge("acme", {"a"}, 10, 3); }, {"a"}},
      {"two of ten", [&] { judge("acme", {"a"}, 10, 2); }, {}},
      {"five of twenty", [&] { judge("acme", {"a"}, 20, 5); }, {}},
      {"six of twenty", [&] { judge("acme", {"a"}, 20, 6); }, {"a"}},
      {"each listed encoding counts the verdict",
       [&] {
         judge("acme", {"a", "b"}, 3, 3);
         judge("acme", {"a"}, 7, 0);
         judge("acme", {"b"}, 7, 0);
         judge("acme", {}, 10, 10);
       },
       {"a", "b"}},
      {"another tenant's verdicts never count",
       [&] {
         judge("beta", {"a"}, 10, 10);
         judge("acme", {"a"}, 10, 2);
       },
       {}},
      {"a verdict recorded exactly thirty days ago is out",
       [&] {
         judge("acme", {"a"}, 1, 1);
         clock_.advance(2592000);
         judge("acme", {"a"}, 9, 2);
       },
       {}},
      {"a moment later it was still in",
       [&] {
         judge("acme", {"a"}, 1, 1);
         clock_.advance(2591999.5);
         judge("acme", {"a"}, 9, 2);
       },
       {"a"}},
      {"a request of forty days ago judged yesterday",
       [&] {
         std::vector<std::string> old;
         for (int i = 0; i < 10; ++i) old.push_back(request_in("acme", "complete", changes_of({"old"})));
         clock_.advance(39 * 86400);
         for (const std::string& request : old) store().feedback("acme", request, false);
         clock_.advance(86400);
       },
       {"old"}},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM feedback");
    c.setup();
    EXPECT_EQ(store().blocked_encodings("acme"), c.blocked) << c.name;
  }
  // With learning off nothing is blocked, whatever the verdicts.
  store().update_policy("acme", policy(false));
  EXPECT_TRUE(store().blocked_encodings("acme").empty());
  EXPECT_EQ(outcome([&] { store().blocked_encodings("nobody"); }), "unknown_tenant 401");
}

TEST_P(FeedbackTest, ConcurrentVerdictsRecordOne) {
  constexpr int kThreads = 6;
  auto all = stores(kThreads);
  for (int round = 0; round < 3; ++round) {
    const std::string request = request_in("acme", "complete");
    testing::Barrier barrier(kThreads);
    std::vector<std::string> answers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        Store& s = pick(all, static_cast<std::size_t>(i));
        barrier.arrive_and_wait();
        answers[static_cast<std::size_t>(i)] = outcome([&] { s.feedback("acme", request, Json(i % 2 == 0)); });
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "ok"), 1);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "feedback_already_recorded 409"), kThreads - 1);
    EXPECT_EQ(count("feedback", "request = :r", {{"r", request}}), 1);
    EXPECT_EQ(count("audit", "action = 'feedback.recorded' AND details LIKE :r", {{"r", "%" + request + "%"}}), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, FeedbackTest, ::testing::ValuesIn(test_support::store_backends()),
                         test_support::backend_test_name);

}  // namespace
}  // namespace brindlecoast::service::storage
