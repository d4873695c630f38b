// Consented failure proposals and their exact search, on every backend: the
// stored record, the argument checks before the store, the cited requests'
// feedback, and what a search sees of other actors' and stale records.
#include <gtest/gtest.h>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/durable/durable_testing.hpp"
#include "brindlecoast/service/learning.hpp"
#include "brindlecoast/service/storage/denied.hpp"

namespace brindlecoast::service::learning {
namespace {

using core::Json;
using core::JsonObject;
using durable::testing::kNow;

const std::string kJwt =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";

Json env(JsonObject members) { return Json(std::move(members)); }

class FailuresTest : public durable::testing::DurableTest {
 protected:
  void SetUp() override {
    DurableTest::SetUp();
    if (!store_) return;
    JsonObject on = durable::testing::all_flags().as_object();
    on.set("learning_enabled", true);
    tenant("t1", Json(on));
    tenant("t2", Json(on));
    tenant("off", durable::testing::all_flags());
    feedback("r1", "t1", true);
    feedback("r2", "t1", true);
    feedback("r3", "t1", false);
    feedback("r4", "t2", true);
    feedback("o1", "off", true);
  }
  void feedback(const std::string& request, const std::string& tenant, bool accepted) {
    exec("INSERT INTO feedback (request, tenant, accepted, created) VALUES (:r, :t, :a, :c)",
         {{"r", request}, {"t", tenant}, {"a", accepted}, {"c", kNow}});
  }
  Learning& learning() { return of(store()); }

  struct Proposal {
    std::string tenant = "t1";
    std::string actor = "alice";
    Json key = Json("k1");
    Json category = Json("command");
    Json observation = Json("npm ERR! missing script: build");
    Json fix = Json("run npm install first");
    Json requests = Json::array({"r1"});
    Json consent = Json(true);
    Json ttl = Json(FAILURE_TTL);
    Json environment = Json();
  };
  Json propose(const Proposal& p) {
    return learning().failure(p.tenant, p.actor, p.key, p.category, p.observation, p.fix, p.requests, p.consent, p.ttl,
                              p.environment);
  }
  Json search(const Json& observation, const Json& environment, const Json& limit = Json(5),
              const std::string& actor = "alice", const std::string& tenant = "t1") {
    return learning().failure_search(tenant, actor, observation, environment, limit);
  }
  // The keys of a search's matches.
  std::string found(const Json& result) {
    Json keys = Json::array({});
    for (const Json& match : result.at("matches").as_array()) keys.as_array().push_back(match.at("id"));
    return core::dumps(keys) + (result.at("abstained").as_bool() ? " abstained" : "");
  }
  std::int64_t failures() { return count("pelmora_records", "kind = 'failure'"); }
};

TEST_P(FailuresTest, ProposalsAreStoredRedactedForReview) {
  Proposal p;
  p.observation = Json(R"(x api_key="abc" y)");
  p.fix = Json("export TOKEN=" + kJwt + " and mail ops@example.com");
  p.requests = Json::array({"r2", "r1"});
  p.environment = env({{"runtime", "node"}, {"version", "22.1"}});
  const Json written = propose(p);
  EXPECT_EQ(core::dumps(written),
            R"({"id":"k1","revision":1,"expires":)" + core::format_double(kNow + FAILURE_TTL) +
                R"(,"value":{"owner":"alice","project":null,"category":"command","observation":"x [REDACTED]\" y",)"
                R"("suggestion":"export [REDACTED] and mail [REDACTED]","evidence_requests":["r2","r1"],)"
                R"("status":"review_required","causal_claim":false,"automatic_application":false,)"
                R"("environment":{"runtime":"node","version":"22.1"},"error_signature":")" +
                written.at("value").at("error_signature").as_string() + R"("}})");
  EXPECT_EQ(written.at("value").at("error_signature").as_string().size(), 64u);
  // A token alone, not as an assignment, is caught as what it is.
  p.key = Json("k2");
  p.observation = Json("401 for " + kJwt);
  EXPECT_EQ(propose(p).at("value").at("observation"), Json("401 for [REDACTED]"));
  EXPECT_EQ(failures(), 2);
  // No audit row for a proposal.
  EXPECT_EQ(count("audit", "action LIKE 'learning%'"), 0);

  // One live record per key; an expired one gives its key back.
  EXPECT_DENIED(propose(p), "revision_conflict", 409);
  clock_.set_wall(kNow + FAILURE_TTL);
  EXPECT_EQ(propose(p).at("revision"), Json(1));
}

TEST_P(FailuresTest, ProposalsAreCheckedBeforeTheStoreAndRefusalsStoreNothing) {
  const auto with = [](auto change) {
    Proposal p;
    change(p);
    return p;
  };
  struct Case {
    Proposal proposal;
    std::string code;
    int status;
  };
  std::string accented;
  for (int i = 0; i < 8'000; ++i) accented += "\xC3\xA9";  // 8,000 characters, 16,000 bytes
  const std::vector<Case> refused = {
      {with([](Proposal& p) { p.consent = Json(false); }), "invalid_failure_proposal", 400},
      {with([](Proposal& p) { p.consent = Json("no"); }), "invalid_failure_proposal", 400},
      {with([](Proposal& p) { p.consent = Json("yes"); }), "invalid_failure_proposal", 400},
      {with([](Proposal& p) { p.consent = Json(1); }), "invalid_failure_proposal", 400},
      {with([](Proposal& p) { p.category = Json("Command"); }), "invalid_failure_proposal", 400},
      {with([](Proposal& p) { p.category = Json(1); }), "invalid_failure_proposal", 400},
      {with([](Proposal& p) { p.observation = Json(); }), "invalid_failure_proposal", 400},
      {with([](Proposal& p) { p.fix = Json::array({}); }), "invalid_failure_proposal", 400},
      {with([&](Proposal& p) {
         p.observation = Json(accented);
         p.fix = Json(std::string(8'001, 'f'));
       }),
       "invalid_failure_proposal", 400},
      {with([](Proposal& p) { p.requests = Json::array({}); }), "invalid_failure_proposal", 400},
      {with([](Proposal& p) { p.requests = Json(core::JsonArray(101, Json("r1"))); }), "invalid_failure_proposal",
       400},
      {with([](Proposal& p) { p.requests = Json("r1"); }), "invalid_failure_proposal", 400},
      // The argument checks come before the tenant's switch.
      {with([](Proposal& p) {
         p.tenant = "off";
         p.consent = Json(false);
       }),
       "invalid_failure_proposal", 400},
      {with([](Proposal& p) { p.environment = env({{"os", "x"}}); }), "invalid_failure_environment", 400},
      {with([](Proposal& p) { p.environment = Json::array({1}); }), "invalid_failure_environment", 400},
      {with([](Proposal& p) { p.environment = Json("linux"); }), "invalid_failure_environment", 400},
      {with([](Proposal& p) { p.environment = Json(7); }), "invalid_failure_environment", 400},
      {with([](Proposal& p) {
         p.tenant = "off";
         p.environment = env({{"runtime", "TOKEN=abc"}});
       }),
       "invalid_failure_environment", 400},
      {with([](Proposal& p) { p.tenant = "off"; }), "learning_disabled", 403},
      {with([](Proposal& p) { p.tenant = "nobody"; }), "tenant_inactive", 403},
      {with([](Proposal& p) { p.requests = Json::array({"r1", "r3"}); }), "verified_success_required", 422},
      {with([](Proposal& p) { p.requests = Json::array({"r4"}); }), "verified_success_required", 422},
      {with([](Proposal& p) { p.requests = Json::array({"missing"}); }), "verified_success_required", 422},
      {with([](Proposal& p) { p.requests = Json::array({5}); }), "verified_success_required", 422},
      {with([](Proposal& p) { p.key = Json("bad key"); }), "invalid_identifier", 400},
      {with([](Proposal& p) { p.ttl = Json(0); }), "invalid_ttl", 400},
      {with([](Proposal& p) { p.ttl = Json(true); }), "invalid_ttl", 400},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.code + " " + core::dumps(c.proposal.consent) + " " + core::dumps(c.proposal.environment));
    EXPECT_DENIED(propose(c.proposal), c.code, c.status);
  }
  EXPECT_EQ(failures(), 0);

  // The limits themselves pass: 16,000 characters, 100 cited requests.
  EXPECT_EQ(propose(with([&](Proposal& p) {
              p.key = Json("long");
              p.observation = Json(accented);
              p.fix = Json(std::string(8'000, 'f'));
              p.requests = Json(core::JsonArray(100, Json("r1")));
            })).at("revision"),
            Json(1));
}

TEST_P(FailuresTest, EnvironmentsAreCheckedCopiesAndAbsentOnesStoreEmpty) {
  const std::string limit(256, 'v');
  const Json all = env({{"platform", "linux"},
                        {"runtime", "python"},
                        {"version", "3.12"},
                        {"dependency", "numpy"},
                        {"dependency_version", "2.0"},
                        {"project_revision", limit}});
  EXPECT_EQ(core::dumps(Json(Learning::_failure_environment(all))), core::dumps(all));
  EXPECT_EQ(Learning::_failure_environment(Json(JsonObject())).size(), 0u);
  const std::vector<Json> refused = {
      Json(),
      Json::array({}),
      Json(""),
      env({{"runtime", std::string(257, 'v')}}),
      env({{"runtime", 3}}),
      env({{"runtime", Json()}}),
      env({{"runtime", true}}),
      env({{"runtime", Json::array({"x"})}}),
      env({{"platform", "linux"}, {"os", "linux"}}),
      env({{"runtime", "python"}, {"version", "Bearer abc"}}),
      env({{"dependency", "PASSWORD: hunter2"}}),
      env({{"platform", "Ops@Example.COM"}}),
      env({{"dependency", kJwt}}),
      env({{"project_revision", "https://ci:s3cr3t@git.example/x"}}),
  };
  for (const Json& value : refused) {
    EXPECT_DENIED(Learning::_failure_environment(value), "invalid_failure_environment", 400);
  }

  // Proposals read an absent or empty environment in any spelling as {}.
  int n = 0;
  for (const Json& none : {Json(), Json(false), Json(0), Json(0.0), Json(""), Json::array({}), Json(JsonObject())}) {
    Proposal p;
    p.key = Json("e" + std::to_string(n++));
    p.environment = none;
    EXPECT_EQ(core::dumps(propose(p).at("value").at("environment")), "{}") << core::dumps(none);
  }
}

TEST_P(FailuresTest, SearchesMatchTheNormalisedErrorUnderTheSameEnvironment) {
  const Json python = env({{"runtime", "python"}, {"version", "3.12"}});
  const auto add = [&](const std::string& key, const std::string& observation, const Json& environment,
                       const Json& requests = Json::array({"r1"}), const std::string& actor = "alice") {
    Proposal p;
    p.key = Json(key);
    p.actor = actor;
    p.observation = Json(observation);
    p.requests = requests;
    p.environment = environment;
    propose(p);
  };
  add("k2", "  Error: api_key=abc rejected\n", python);
  add("k1", "ERROR: API_KEY=other REJECTED", python);
  add("k3", "error: api_key=x rejected", python, Json::array({"r1", "r2"}));
  add("k4", "error: api_key=x rejected", python, Json::array({"r1"}), "bob");
  add("k5", "error: api_key=x rejected", env({{"runtime", "python"}, {"version", "3.13"}}));
  add("k6", "Straße gesperrt", python);

  // Whitespace, letter case and the secret's value do not count; the
  // environment does; other actors' records are not there.
  const Json all = search(Json("error: api_key=zzz rejected"), python);
  EXPECT_EQ(found(all), R"(["k1","k2","k3"])");
  EXPECT_EQ(core::dumps(all.at("matches").at(0)),
            R"({"id":"k1","revision":1,"automatic_application":false,"category":"command","causal_claim":false,)"
            R"("environment":{"runtime":"python","version":"3.12"},"error_signature":")" +
                all.at("matches").at(0).at("error_signature").as_string() +
                R"(","evidence_requests":["r1"],"observation":"ERROR: [REDACTED] REJECTED","owner":"alice",)"
                R"("project":null,"status":"review_required","suggestion":"run npm install first"})");
  EXPECT_EQ(core::dumps(Json::array({all.at("method"), all.at("automatic_application")})),
            R"(["exact_error_environment_v1",false])");
  EXPECT_EQ(found(search(Json("error: api_key=zzz rejected"), python, Json(1))), R"(["k1"])");
  EXPECT_EQ(found(search(Json("error: api_key=zzz rejected"), python, Json(5), "bob")), R"(["k4"])");
  EXPECT_EQ(found(search(Json("error: api_key=zzz rejected"), env({{"runtime", "python"}}))), "[] abstained");
  EXPECT_EQ(found(search(Json("STRASSE GESPERRT"), python)), R"(["k6"])");
  EXPECT_EQ(found(search(Json(" \t"), python)), "[] abstained");

  // A cited request whose accepted feedback went (retention) drops its
  // record; so would one of another tenant.
  exec("DELETE FROM feedback WHERE request = 'r2'");
  EXPECT_EQ(found(search(Json("error: api_key=zzz rejected"), python)), R"(["k1","k2"])");
  EXPECT_EQ(found(search(Json("error: api_key=zzz rejected"), python, Json(5), "alice", "t2")), "[] abstained");
  // Expired records are gone from the search.
  clock_.set_wall(kNow + FAILURE_TTL);
  EXPECT_EQ(found(search(Json("error: api_key=zzz rejected"), python)), "[] abstained");
}

TEST_P(FailuresTest, SearchArgumentsAreCheckedBeforeTheStore) {
  const Json python = env({{"runtime", "python"}});
  struct Case {
    Json observation, environment, limit;
    std::string tenant, code;
    int status;
  };
  const std::vector<Case> cases = {
      {Json("e"), python, Json(true), "t1", "invalid_limit", 400},
      {Json("e"), python, Json(0), "t1", "invalid_limit", 400},
      {Json("e"), python, Json(21), "t1", "invalid_limit", 400},
      {Json("e"), python, Json(2.0), "t1", "invalid_limit", 400},
      {Json(""), python, Json(5), "t1", "invalid_observation", 400},
      {Json(std::string(8'001, 'e')), python, Json(5), "t1", "invalid_observation", 400},
      {Json(5), python, Json(5), "t1", "invalid_observation", 400},
      {Json("e"), Json(), Json(5), "t1", "invalid_failure_environment", 400},
      {Json("e"), Json::array({}), Json(5), "t1", "invalid_failure_environment", 400},
      {Json("e"), Json(""), Json(5), "t1", "invalid_failure_environment", 400},
      {Json("e"), env({{"runtime", "token: x"}}), Json(5), "t1", "invalid_failure_environment", 400},
      {Json("e"), Json(JsonObject()), Json(5), "off", "explicit_failure_environment_required", 400},
      {Json("e"), python, Json(5), "off", "learning_disabled", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_DENIED(search(c.observation, c.environment, c.limit, "alice", c.tenant), c.code, c.status);
  }
  EXPECT_EQ(found(search(Json(std::string(8'000, 'e')), python, Json(20))), "[] abstained");
}

INSTANTIATE_TEST_SUITE_P(Backends, FailuresTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::learning
