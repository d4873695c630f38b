// The action "failure-propose" over the component endpoint, on an SQLite
// file and on PostgreSQL: a proposal citing a request the tenant accepted is
// stored with its secrets redacted; refusals answer with their own codes.
#include <gtest/gtest.h>

#include <optional>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "proxy_support.hpp"
#include "support/database/test_database.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::dumps;
using brindlecoast::core::loads;
using test_support::Backend;

class FailureProposeTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(database_, GetParam());
    const std::string url = database_->url();
    proxy_.emplace([url](config::Config& c) {
      c.durable_state_enabled = true;
      c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'e'), true);
      c.database_url = url;
    });
    store().update_policy("local", policy({{"learning_enabled", true}}));
  }

  brindlecoast::service::storage::Store& store() { return proxy_->app->context().store(); }
  Reply call(const std::string& action, const std::string& body) {
    return proxy_->call("POST", "/pelmora/v1/" + action, "x-pelmora-key: a\r\n", body);
  }
  std::string refused(const std::string& body, int status) {
    const Reply reply = call("failure-propose", body);
    EXPECT_EQ(reply.status, status) << body << " " << reply.body;
    try {
      return loads(reply.body).at("error").at("type").as_string();
    } catch (...) {
      return reply.body;
    }
  }
  // The id of a finished request of the tenant, with the feedback given.
  std::string request(bool accepted) {
    const Reply reply = call("identity", "{}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    const std::string id = reply.headers.get("x-pelmora-request-id");
    store().feedback("local", id, Json(accepted));
    return id;
  }
  // The stored value of the failure record `key`, opened from the store.
  Json stored(const std::string& key) {
    return store().tx("local", [&](sql::Connection& c) {
      return brindlecoast::service::control::of(store())._get(c, "local", "failure", Json(key)).at("value");
    });
  }

  std::optional<test_support::TestDatabase> database_;
  std::optional<Proxy> proxy_;
};

TEST_P(FailureProposeTest, ProposalsCitingAcceptedRequestsAreStoredRedacted) {
  const std::string accepted = request(true);
  const std::string cited = R"("verified_request_ids":[")" + accepted + R"("],"consent":true)";
  const Reply made = call("failure-propose", R"({"key":"f1","category":"command","observation":"x api_key=\"abc\" y",)"
                                             R"("proposed_fix":"rotate it",)" +
                                                 cited + "}");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(loads(made.body).at("revision"), Json(1));
  EXPECT_EQ(stored("f1").at("observation"), Json(R"(x [REDACTED]" y)"));
  EXPECT_EQ(dumps(stored("f1").at("evidence_requests")), R"([")" + accepted + R"("])");
  EXPECT_EQ(dumps(stored("f1").at("environment")), "{}");

  const std::string jwt =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  ASSERT_EQ(call("failure-propose", R"({"key":"f2","category":"path","observation":"rejected )" + jwt +
                                        R"( at login","proposed_fix":"renew the session",)" + cited +
                                        R"(,"environment":{"runtime":"node","platform":"linux"},"ttl":60})")
                .status,
            200);
  EXPECT_EQ(stored("f2").at("observation"), Json("rejected [REDACTED] at login"));
  // Kept as canonical text: sorted.
  EXPECT_EQ(dumps(stored("f2").at("environment")), R"({"platform":"linux","runtime":"node"})");

  const std::string body = R"({"key":"f3","category":"command","observation":"o","proposed_fix":"f",)";
  EXPECT_EQ(refused(body + cited + R"(,"environment":{"os":"x"}})", 400), "invalid_failure_environment");
  EXPECT_EQ(refused(body + R"("verified_request_ids":[")" + accepted + R"("],"consent":"yes"})", 400),
            "invalid_failure_proposal");
  EXPECT_EQ(refused(body + R"("verified_request_ids":[")" + request(false) + R"("],"consent":true})", 422),
            "verified_success_required");
  EXPECT_EQ(refused(body + cited + R"(,"owner_hint":1})", 400), "invalid_component_request");
  EXPECT_EQ(refused(R"({"key":"f3","category":"command","observation":"o",)" + cited + "}", 400),
            "invalid_component_request");
  EXPECT_EQ(refused(R"({"key":"f1","category":"command","observation":"o","proposed_fix":"f",)" + cited + "}", 409),
            "revision_conflict");
  store().update_policy("local", policy({{"learning_enabled", false}}));
  EXPECT_EQ(refused(body + cited + "}", 403), "learning_disabled");
}

INSTANTIATE_TEST_SUITE_P(Databases, FailureProposeTest, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
