// Policy versions: proposal, the moves along the state table, and promotion
// on evaluated evidence, on every backend.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/eval_gate.hpp"
#include "brindlecoast/service/learning/learning_testing.hpp"
#include "brindlecoast/service/storage/denied.hpp"

namespace brindlecoast::service::learning {
namespace {

using core::Json;
using durable::testing::kNow;
using testing::kPassingClusters;
using testing::LearningTest;

class PolicyVersionsTest : public LearningTest {};

TEST_P(PolicyVersionsTest, AProposalIsACompleteImmutableDraft) {
  const Json record = propose("v1");
  EXPECT_EQ(record.at("id"), Json("v1"));
  EXPECT_EQ(record.at("revision"), Json(1));
  EXPECT_EQ(record.at("expires"), Json(kNow + 2592000));
  const Json& value = record.at("value");
  EXPECT_EQ(value.at("owner"), Json("alice"));
  EXPECT_TRUE(value.at("project").is_null());
  EXPECT_EQ(value.at("state"), Json("draft"));
  EXPECT_EQ(value.at("history"), Json::array());
  EXPECT_TRUE(value.at("evidence").is_null());
  // Every member of the policy, the proposed one over the defaults, and the
  // digest of exactly that.
  const Json expected_settings(config::policy(Json::object({{"max_inflight", 3}})));
  EXPECT_EQ(control::canonical(value.at("settings")), control::canonical(expected_settings));
  EXPECT_EQ(value.at("settings").as_object().size(), config::default_policy().size());
  EXPECT_EQ(value.at("sha256"), Json(durable::digest(control::canonical(expected_settings))));
  EXPECT_EQ(control::canonical(stored("v1")), control::canonical(record));
  const std::vector<Json> proposed = audits("learning.proposed");
  ASSERT_EQ(proposed.size(), 1u);
  EXPECT_EQ(proposed[0], Json::object({{"actor", "alice"}, {"id", "v1"}, {"sha256", value.at("sha256")}}));

  // Refusals, each leaving the store as it was.
  const std::int64_t before = audit_rows();
  auto propose_with = [&](const std::string& key, const Json& expected, const Json& project = Json()) {
    return learning().propose("t1", "alice", Json(key), Json::object(), expected, project);
  };
  EXPECT_DENIED(propose_with("v1", Json(1)), "policy_versions_are_immutable", 409);
  EXPECT_DENIED(propose_with("v1", Json(0)), "policy_versions_are_immutable", 409);
  EXPECT_DENIED(propose_with("v2", Json(1)), "revision_conflict", 409);
  EXPECT_DENIED(propose_with("v2", Json(true)), "invalid_revision", 400);
  EXPECT_DENIED(propose_with("v 2", Json(0)), "invalid_identifier", 400);
  EXPECT_DENIED(propose_with("v2", Json(0), Json("missing-project")), "record_not_found", 404);
  EXPECT_THROW(learning().propose("t1", "alice", Json("v2"), Json::object({{"mode", "fast"}})), core::InvalidValue);
  EXPECT_EQ(audit_rows(), before);
  EXPECT_EQ(count("pelmora_records", "tenant = 't1' AND kind = 'policy'"), 1);

  // Learning is off by default, and settings are checked before the store.
  tenant("off");
  EXPECT_DENIED(learning().propose("off", "alice", Json("v1"), Json::object()), "learning_disabled", 403);
  EXPECT_THROW(learning().propose("off", "alice", Json("v1"), Json::object({{"nope", 1}})), core::InvalidValue);

  // A version not written for 30 days is gone: its key can be proposed
  // afresh.
  clock_.set_wall(kNow + 2592000);
  EXPECT_DENIED(move("v1", 1, "shadow"), "record_not_found", 404);
  EXPECT_EQ(propose("v1").at("revision"), Json(1));
}

TEST_P(PolicyVersionsTest, MovesFollowTheStateTable) {
  struct Case {
    std::string from;  // the state the version is brought to first
    std::string to;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"draft", "active", false},       {"draft", "canary", false},
      {"draft", "draft", false},        {"draft", "shadow", true},
      {"draft", "quarantined", true},   {"shadow", "active", false},
      {"shadow", "shadow", false},      {"shadow", "quarantined", true},
      {"canary", "quarantined", true},  {"canary", "canary", false},
      {"active", "quarantined", true},  {"active", "canary", false},
      {"quarantined", "shadow", false}, {"quarantined", "quarantined", false},
      {"draft", "retired", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    const std::string key = "m" + std::to_string(n++);
    Json record = c.from == "quarantined" ? move(key, propose(key).at("revision").as_int(), "quarantined")
                                          : version_in(key, c.from);
    const Json evidence_before = record.at("value").at("evidence");
    const std::size_t history = record.at("value").at("history").as_array().size();
    const std::int64_t revision = record.at("revision").as_int();
    if (!c.allowed) {
      EXPECT_DENIED(move(key, revision, c.to), "invalid_policy_transition", 409);
      EXPECT_EQ(stored(key).at("revision"), Json(revision));
      continue;
    }
    // Moves without promotion ignore evidence and consent, and keep the
    // evidence the version has.
    const Json moved = move(key, revision, c.to, Json("ignored"), Json("no"));
    EXPECT_EQ(moved.at("revision"), Json(revision + 1));
    const Json& value = moved.at("value");
    EXPECT_EQ(value.at("state"), Json(c.to));
    EXPECT_EQ(value.at("evidence"), evidence_before);
    ASSERT_EQ(value.at("history").as_array().size(), history + 1);
    EXPECT_EQ(value.at("history").as_array().back(),
              Json::object({{"from", c.from}, {"to", c.to}, {"at", kNow}, {"actor", "alice"}}));
  }
  // One audit row per move, with the state reached.
  const std::vector<Json> moved = audits("learning.transition");
  EXPECT_FALSE(moved.empty());
  for (const Json& details : moved) EXPECT_EQ(details.as_object().size(), 3u);

  // Someone else's version is not found.
  propose("mine");
  EXPECT_DENIED(learning().transition("t1", "bob", Json("mine"), Json(1), Json("shadow")), "record_not_found", 404);
}

TEST_P(PolicyVersionsTest, APromotionIsRefusedBeforeEvaluationAndChangesNothing) {
  const Json shadow = version_in("v1", "shadow");
  const std::string sha256 = shadow.at("value").at("sha256").as_string();
  const Json good = evidence(sha256);
  auto with = [&](const std::string& member, const Json& value) {
    Json e = good;
    Json& protocol = e.as_object()["protocol"];
    if (member == "-observations") {
      e.as_object().erase("observations");
    } else if (member == "-seed") {
      protocol.as_object().erase("bootstrap_seed");
    } else if (member.rfind("protocol.", 0) == 0) {
      protocol.as_object().set(member.substr(9), value);
    } else {
      e.as_object().set(member, value);
    }
    return e;
  };
  // Observations that fail the evaluation's own checks: nothing above may
  // have evaluated them.
  const Json unreadable = with("observations", Json("not rows"));
  struct Case {
    std::string name;
    Json evidence;
    Json consent;
    std::int64_t expected;
    std::string code;
    int status;
  };
  const std::vector<Case> cases = {
      {"no consent", unreadable, Json(false), 2, "passing_bound_evaluation_and_consent_required", 422},
      {"consent as text", unreadable, Json("yes"), 2, "passing_bound_evaluation_and_consent_required", 422},
      {"consent as number", unreadable, Json(1), 2, "passing_bound_evaluation_and_consent_required", 422},
      {"no evidence", Json(), Json(true), 2, "passing_bound_evaluation_and_consent_required", 422},
      {"evidence as text", Json("x"), Json(true), 2, "passing_bound_evaluation_and_consent_required", 422},
      {"another digest", with("policy_sha256", Json(std::string(64, '0'))), Json(true), 2,
       "passing_bound_evaluation_and_consent_required", 422},
      {"no observations", with("-observations", Json()), Json(true), 2, "passing_bound_evaluation_and_consent_required",
       422},
      {"schema 1", with("protocol.schema_version", Json(1)), Json(true), 2, "matched_protocol_v2_required", 422},
      {"schema true", with("protocol.schema_version", Json(true)), Json(true), 2, "matched_protocol_v2_required", 422},
      {"protocol as list", with("protocol", Json::array({2})), Json(true), 2, "matched_protocol_v2_required", 422},
      {"protocol of another policy", with("protocol.policy_sha256", Json(std::string(64, 'f'))), Json(true), 2,
       "evaluation_policy_mismatch", 422},
      {"null seed", with("protocol.bootstrap_seed", Json()), Json(true), 2, "deterministic_bootstrap_seed_required",
       422},
      {"no seed", with("-seed", Json()), Json(true), 2, "deterministic_bootstrap_seed_required", 422},
      {"boolean seed", with("protocol.bootstrap_seed", Json(true)), Json(true), 2,
       "deterministic_bootstrap_seed_required", 422},
      {"fractional seed", with("protocol.bootstrap_seed", Json(1.5)), Json(true), 2,
       "deterministic_bootstrap_seed_required", 422},
      {"stale revision", unreadable, Json(true), 1, "revision_conflict", 409},
      {"revision as text", unreadable, Json(true), -1, "invalid_revision", 400},
  };
  const std::int64_t before = audit_rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json expected = c.expected < 0 ? Json("2") : Json(c.expected);
    EXPECT_DENIED(learning().transition("t1", "alice", Json("v1"), expected, Json("canary"), c.evidence, c.consent),
                  c.code, c.status);
  }
  EXPECT_EQ(audit_rows(), before);
  EXPECT_EQ(control::canonical(stored("v1")), control::canonical(shadow));

  // Evidence that fails a check of the evaluation surfaces with its message
  // and leaves no trace either.
  Json changed = good;
  changed.as_object()["manifest"].as_object()["tasks"].as_array()[0].as_object().set("sha256", Json("changed"));
  try {
    move("v1", 2, "canary", changed, Json(true));
    ADD_FAILURE() << "evaluated changed evidence";
  } catch (const core::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Manifest differs from preregistration");
  }
  EXPECT_EQ(audit_rows(), before);
  EXPECT_EQ(stored("v1").at("revision"), Json(2));
}

TEST_P(PolicyVersionsTest, EachPromotionNeedsItsOwnPassingEvaluation) {
  const Json shadow = version_in("v1", "shadow");
  const std::string sha256 = shadow.at("value").at("sha256").as_string();

  // Too few clusters to establish the candidate: refused, and every such
  // refusal leaves a row of its own, so resubmitting shows.
  const Json weak = evidence(sha256, kPassingClusters - 1);
  const std::int64_t before = audit_rows();
  EXPECT_DENIED(move("v1", 2, "canary", weak, Json(true)), "quality_cost_gate_not_passed", 422);
  EXPECT_DENIED(move("v1", 2, "canary", weak, Json(true)), "quality_cost_gate_not_passed", 422);
  EXPECT_EQ(audit_rows(), before + 2);
  const std::vector<Json> gates = audits("learning.gate_not_passed");
  ASSERT_EQ(gates.size(), 2u);
  const Json report = eval_gate::evaluate(weak.at("protocol"), weak.at("manifest"), weak.at("observations"));
  EXPECT_EQ(gates[0], Json::object({{"actor", "alice"},
                                    {"id", "v1"},
                                    {"target", "canary"},
                                    {"protocol_sha256", Json(eval_gate::fingerprint(weak.at("protocol")))},
                                    {"report_sha256", Json(eval_gate::fingerprint(report))}}));
  EXPECT_EQ(control::canonical(stored("v1")), control::canonical(shadow));

  // A passing evaluation is kept whole with its digest and the version's.
  const Json pass = evidence(sha256);
  const Json canary = move("v1", 2, "canary", pass, Json(true));
  EXPECT_EQ(canary.at("revision"), Json(3));
  const Json& kept = canary.at("value").at("evidence");
  const Json passed = eval_gate::evaluate(pass.at("protocol"), pass.at("manifest"), pass.at("observations"));
  EXPECT_EQ(kept.at("report").at("decision"), Json("PASS"));
  EXPECT_EQ(control::canonical(kept.at("report")), control::canonical(passed));
  EXPECT_EQ(kept.at("report_sha256"), Json(eval_gate::fingerprint(passed)));
  EXPECT_EQ(kept.at("policy_sha256"), Json(sha256));
  EXPECT_EQ(kept.as_object().size(), 3u);

  // Into active on evidence of its own (a text seed this time), which
  // replaces the canary's.
  EXPECT_DENIED(move("v1", 3, "active", weak, Json(true)), "quality_cost_gate_not_passed", 422);
  const Json again = evidence(sha256, kPassingClusters, Json("seed"));
  const Json active = move("v1", 3, "active", again, Json(true));
  EXPECT_EQ(active.at("value").at("state"), Json("active"));
  EXPECT_EQ(active.at("value").at("evidence").at("report").at("protocol_sha256"),
            Json(eval_gate::fingerprint(again.at("protocol"))));
  EXPECT_NE(active.at("value").at("evidence").at("report_sha256"), kept.at("report_sha256"));
  EXPECT_EQ(active.at("value").at("history").as_array().size(), 3u);
  EXPECT_EQ(audits("learning.transition").size(), 3u);

  // Quarantine keeps the evidence.
  const Json quarantined = move("v1", 4, "quarantined");
  EXPECT_EQ(quarantined.at("value").at("evidence"), active.at("value").at("evidence"));
}

TEST_P(PolicyVersionsTest, ConcurrentMovesFromOneRevisionHaveOneWinner) {
  // Promotions evaluate outside the tenant lock, so several may get past
  // the first check; the write then takes only the revision it read. A
  // loser either sees the stale revision or, once the winner moved the
  // version on, a move its new state does not allow.
  const Json shadow = version_in("v1", "shadow");
  const Json pass = evidence(shadow.at("value").at("sha256").as_string());
  std::atomic<int> won{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      try {
        if (i % 2 == 0) {
          move("v1", 2, "canary", pass, Json(true));
        } else {
          move("v1", 2, "quarantined");
        }
        ++won;
      } catch (const storage::Denied& denied) {
        const std::string code(denied.code());
        if (code == "revision_conflict" || code == "invalid_policy_transition") ++refused;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  const Json record = stored("v1");
  EXPECT_EQ(record.at("revision"), Json(3));
  EXPECT_EQ(record.at("value").at("history").as_array().size(), 2u);
  EXPECT_EQ(audits("learning.transition").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Backends, PolicyVersionsTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::learning
