// The live policy: applying an active version, rolling it back, and the
// outcome watch, on every backend.
#include <gtest/gtest.h>

#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/learning/learning_testing.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::learning {
namespace {

using core::Json;
using durable::testing::kNow;
using testing::LearningTest;

class LivePolicyTest : public LearningTest {
 protected:
  Json apply(const std::string& key, const Json& expected, const Json& digest) {
    return learning().apply("t1", "alice", Json(key), expected, digest);
  }
  Json apply(const std::string& key) { return apply(key, stored(key).at("revision"), Json(live_digest())); }
  Json rollback(const std::string& key, const Json& expected) {
    return learning().rollback("t1", "alice", Json(key), expected);
  }
  Json rollback(const std::string& key) { return rollback(key, stored(key).at("revision")); }
  Json outcomes(const std::string& key, const Json& ids) {
    return learning().outcomes("t1", "alice", Json(key), stored(key).at("revision"), ids);
  }

  // A request row of `tenant` and, unless `verdict` is null, its feedback.
  void request(const std::string& id, const Json& cost, bool complete, const Json& verdict,
               const std::string& tenant = "t1") {
    exec(
        "INSERT INTO requests (id, tenant, started, state, estimated_tokens, reserved_cost, cost_microusd, "
        "usage_complete) VALUES (:id, :tenant, 1000.0, 'complete', 0, 0, :cost, :complete)",
        {{"id", id},
         {"tenant", tenant},
         {"cost", cost.is_null() ? sql::Value() : sql::Value(cost.as_int())},
         {"complete", complete}});
    if (!verdict.is_null()) {
      exec("INSERT INTO feedback (request, tenant, accepted, created) VALUES (:id, :tenant, :accepted, 1000.0)",
           {{"id", id}, {"tenant", tenant}, {"accepted", verdict.as_bool()}});
    }
  }

  // The state a test compares before and after a refusal: the version
  // record as stored, the live policy column and the audit row count.
  std::string snapshot_of(const std::string& key) {
    return control::canonical(stored(key)) + "|" + live_text() + "|" + std::to_string(audit_rows());
  }
};

TEST_P(LivePolicyTest, ApplyInstallsTheEvaluatedSettingsAndKeepsWhatItReplaced) {
  const Json active = version_in("a", "active");
  const Json& version = active.at("value");
  const Json before = core::loads(live_text());
  const std::string before_sha = live_digest();

  // Checked in order: applicability first, then the caller's view of the
  // live policy, then the revision.
  const Json canary = version_in("c", "canary");
  EXPECT_DENIED(apply("c", canary.at("revision"), Json("wrong")), "evaluated_active_policy_required", 422);
  const std::string untouched = snapshot_of("a");
  // A digest of the live policy's text as the column holds it, rather than
  // of its canonical form, is a different view.
  EXPECT_DENIED(apply("a", Json(4), Json(durable::digest(live_text()))), "live_policy_changed", 409);
  EXPECT_DENIED(apply("a", Json(4), Json(7)), "live_policy_changed", 409);
  EXPECT_DENIED(apply("a", Json(3), Json(before_sha)), "revision_conflict", 409);
  EXPECT_DENIED(apply("a", Json(true), Json(before_sha)), "invalid_revision", 400);
  EXPECT_DENIED(learning().apply("t1", "bob", Json("a"), Json(4), Json(before_sha)), "record_not_found", 404);
  EXPECT_EQ(snapshot_of("a"), untouched);

  const Json applied = apply("a", Json(4), Json(before_sha));
  EXPECT_EQ(core::dumps(applied),
            R"({"applied":true,"revision":5,"policy_sha256":")" + version.at("sha256").as_string() + R"("})");
  EXPECT_EQ(live_text(), control::canonical(version.at("settings")));
  EXPECT_EQ(live_digest(), version.at("sha256").as_string());
  const Json record = stored("a");
  EXPECT_EQ(record.at("value").at("applied"), Json(true));
  EXPECT_EQ(control::canonical(record.at("value").at("rollback_settings")), control::canonical(before));
  EXPECT_EQ(audits("learning.applied"), std::vector<Json>{Json::object({{"actor", "alice"},
                                                                        {"policy", "a"},
                                                                        {"before_sha256", before_sha},
                                                                        {"after_sha256", version.at("sha256")}})});
  // The store reads the new policy at once.
  EXPECT_EQ(store().tenant("t1").policy.at("max_inflight"), Json(3));
  EXPECT_DENIED(apply("a"), "evaluated_active_policy_required", 422);
}

TEST_P(LivePolicyTest, AVersionWhoseSettingsNoLongerLoadIsNotApplied) {
  // A version stored before the policy gained a member: its settings lack
  // it, so the configuration no longer gives them back as they are.
  const Json active = version_in("old", "active");
  Json value = active.at("value");
  value.as_object()["settings"].as_object().erase("learning_enabled");
  store().tx("t1", [&](sql::Connection& c) {
    learning().records()._write(c, "t1", "policy", Json("old"), value, active.at("revision"));
  });
  // And one whose settings a later check refuses outright.
  const Json other = version_in("bad", "active");
  Json refused = other.at("value");
  refused.as_object()["settings"].as_object().set("mode", Json("retired-mode"));
  store().tx("t1", [&](sql::Connection& c) {
    learning().records()._write(c, "t1", "policy", Json("bad"), refused, other.at("revision"));
  });
  for (const std::string key : {"old", "bad"}) {
    SCOPED_TRACE(key);
    const std::string before = snapshot_of(key);
    EXPECT_DENIED(apply(key), "policy_version_outdated", 422);
    EXPECT_EQ(snapshot_of(key), before);
  }
}

TEST_P(LivePolicyTest, RollbackRestoresTheKeptPolicyAndAppliedVersionsStack) {
  const std::string original = live_digest();
  EXPECT_DENIED(rollback(version_in("never", "active").at("id").as_string()), "live_policy_changed_or_not_applied",
                409);

  const Json a = version_in("a", "active", Json::object({{"max_inflight", 3}}));
  const Json b = version_in("b", "active", Json::object({{"max_inflight", 5}}));
  apply("a");
  const std::string after_a = live_digest();
  apply("b");
  // A cannot be rolled back while B's settings are live.
  const std::string with_b = snapshot_of("a");
  EXPECT_DENIED(rollback("a"), "live_policy_changed_or_not_applied", 409);
  EXPECT_EQ(snapshot_of("a"), with_b);
  EXPECT_DENIED(rollback("b", Json(4)), "revision_conflict", 409);
  EXPECT_EQ(live_digest(), b.at("value").at("sha256").as_string());

  const std::size_t history = stored("b").at("value").at("history").as_array().size();
  EXPECT_EQ(core::dumps(rollback("b")), R"({"rolled_back":true,"revision":6})");
  EXPECT_EQ(live_digest(), after_a);
  const Json record = stored("b");
  EXPECT_EQ(record.at("value").at("state"), Json("quarantined"));
  EXPECT_EQ(record.at("value").at("applied"), Json(false));
  EXPECT_EQ(record.at("value").at("history").as_array().size(), history);
  EXPECT_DENIED(rollback("b"), "live_policy_changed_or_not_applied", 409);
  EXPECT_EQ(audits("learning.rolled_back"), std::vector<Json>{Json::object({{"actor", "alice"}, {"policy", "b"}})});

  rollback("a");
  EXPECT_EQ(live_digest(), original);
  EXPECT_EQ(store().tenant("t1").policy.at("requests_per_minute"), Json(7));

  // A live policy changed by other means is not overwritten.
  const Json c = version_in("c", "active", Json::object({{"max_inflight", 4}}));
  apply("c");
  admin().update_policy("t1", Json::object({{"learning_enabled", true}, {"max_inflight", 4}}));
  const std::string changed = snapshot_of("c");
  EXPECT_DENIED(rollback("c"), "live_policy_changed_or_not_applied", 409);
  EXPECT_EQ(snapshot_of("c"), changed);
}

TEST_P(LivePolicyTest, OutcomeSetsAreCheckedBeforeTheStore) {
  tenant("t2");
  propose("v");
  request("mine", Json(1), true, Json());
  request("theirs", Json(1), true, Json(), "t2");
  Json thousand = Json::array();
  for (int i = 0; i < 1001; ++i) thousand.as_array().push_back(Json("r" + std::to_string(i)));
  const std::string before = snapshot_of("v");
  for (const Json& ids :
       {Json::array(), thousand, Json::array({"mine", "mine"}), Json::object({{"mine", 1}}), Json("mine")}) {
    SCOPED_TRACE(core::dumps(ids).substr(0, 30));
    EXPECT_DENIED(outcomes("v", ids), "invalid_outcome_set", 400);
  }
  EXPECT_THROW(outcomes("v", Json::array({"mine", 1})), core::WrongType);
  EXPECT_THROW(outcomes("v", Json::array({Json::array({"mine"})})), core::WrongType);
  EXPECT_DENIED(outcomes("v", Json::array({"mine", "theirs"})), "request_not_found", 404);
  EXPECT_DENIED(outcomes("v", Json::array({"mine", "nowhere"})), "request_not_found", 404);
  EXPECT_EQ(snapshot_of("v"), before);

  // Exactly 1,000 distinct requests of the tenant are taken.
  exec(
      "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 999) "
      "INSERT INTO requests (id, tenant, started, state, estimated_tokens, reserved_cost) "
      "SELECT 'r' || CAST(i AS VARCHAR(10)), 't1', 1000.0, 'complete', 0, 0 FROM seq");
  thousand.as_array().resize(999);
  thousand.as_array()[0] = Json("mine");
  thousand.as_array().push_back(Json("r999"));
  const Json record = outcomes("v", thousand);
  EXPECT_EQ(record.at("value").at("latest_outcomes").at("samples"), Json(1000));
  EXPECT_EQ(record.at("revision"), Json(2));
}

TEST_P(LivePolicyTest, ARejectedAnswerQuarantinesAndRestoresTheKeptPolicy) {
  tenant("t2");
  request("ok", Json(100), true, Json(true));
  request("bad", Json(200), true, Json(false));
  request("quiet", Json(50), true, Json());
  request("unpriced", Json(), false, Json());
  // Another tenant's feedback on an id never counts for this one.
  exec("INSERT INTO feedback (request, tenant, accepted, created) VALUES ('quiet', 't2', FALSE, 1000.0)");
  const Json four = Json::array({"ok", "bad", "quiet", "unpriced"});
  const Json report = Json::object({{"samples", 4},
                                    {"accepted", 1},
                                    {"rejected", 1},
                                    {"unknown_quality", 2},
                                    {"unknown_cost", 1},
                                    {"known_microusd", 350}});

  // Applied and still live: quarantined, and the kept policy goes back.
  const std::string original = live_text();
  version_in("a", "active");
  apply("a");
  const Json watched = outcomes("a", four);
  EXPECT_EQ(core::dumps(watched.at("value").at("latest_outcomes")), core::dumps(report));
  EXPECT_EQ(watched.at("revision"), Json(6));
  const Json& value = watched.at("value");
  EXPECT_EQ(value.at("state"), Json("quarantined"));
  EXPECT_EQ(value.at("applied"), Json(false));
  EXPECT_EQ(value.at("history").as_array().back(),
            Json::object({{"from", "active"}, {"to", "quarantined"}, {"at", kNow}, {"reason", "observed_regression"}}));
  EXPECT_EQ(control::canonical(watched), control::canonical(stored("a")));
  EXPECT_EQ(core::loads(live_text()), core::loads(original));
  EXPECT_EQ(audits("learning.auto_rollback"),
            std::vector<Json>{Json::object({{"policy", "a"}, {"reason", "observed_regression"}})});

  // Only accepted answers: counted, nothing else.
  const Json shadow = version_in("s", "shadow");
  const Json calm = outcomes("s", Json::array({"ok"}));
  EXPECT_EQ(calm.at("value").at("state"), Json("shadow"));
  EXPECT_EQ(calm.at("value").at("latest_outcomes").at("accepted"), Json(1));
  EXPECT_EQ(calm.at("revision"), Json(shadow.at("revision").as_int() + 1));

  // Drafts and quarantined versions are never moved by it.
  propose("d");
  EXPECT_EQ(outcomes("d", four).at("value").at("state"), Json("draft"));
  EXPECT_EQ(outcomes("a", four).at("value").at("state"), Json("quarantined"));
  EXPECT_EQ(stored("a").at("value").at("history").as_array().size(), value.at("history").as_array().size());

  // Applied, but the live policy changed since: quarantined, still applied,
  // the live policy left alone and nothing audited.
  version_in("b", "active");
  apply("b");
  admin().update_policy("t1", Json::object({{"learning_enabled", true}}));
  const std::string changed = live_text();
  const std::size_t rollbacks = audits("learning.auto_rollback").size();
  const Json kept = outcomes("b", four);
  EXPECT_EQ(kept.at("value").at("state"), Json("quarantined"));
  EXPECT_EQ(kept.at("value").at("applied"), Json(true));
  EXPECT_EQ(live_text(), changed);
  EXPECT_EQ(audits("learning.auto_rollback").size(), rollbacks);
}

TEST_P(LivePolicyTest, AFailureInsideTheAutomaticRollbackUndoesAllOfIt) {
  request("bad", Json(200), true, Json(false));
  version_in("a", "active");
  apply("a");
  const std::string applied = snapshot_of("a");
  // The version's write comes after the live policy was put back, and is
  // refused: the policy and the version stay as they were, together.
  EXPECT_DENIED(learning().outcomes("t1", "alice", Json("a"), Json(4), Json::array({"bad"})), "revision_conflict", 409);
  EXPECT_EQ(snapshot_of("a"), applied);
  // With the right revision both change together.
  const Json watched = outcomes("a", Json::array({"bad"}));
  EXPECT_EQ(watched.at("value").at("applied"), Json(false));
  EXPECT_NE(live_digest(), watched.at("value").at("sha256").as_string());
}

INSTANTIATE_TEST_SUITE_P(Backends, LivePolicyTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::learning
