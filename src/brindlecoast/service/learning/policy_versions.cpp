// Policy versions: proposal and promotion along STATES.
#include <algorithm>
#include <optional>
#include <utility>

#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/eval_gate.hpp"
#include "brindlecoast/service/learning.hpp"
#include "brindlecoast/service/learning/versions.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/control/plane_refusals.hpp"
#include "brindlecoast/service/learning/refusals.hpp"

namespace brindlecoast::service::learning {

using core::Json;
using core::JsonObject;

bool allowed(std::string_view from, std::string_view to) noexcept {
  if (to.empty()) return false;
  for (const PolicyState& state : STATES) {
    if (state.name != from) continue;
    return std::find(std::begin(state.targets), std::end(state.targets), to) != std::end(state.targets);
  }
  return false;
}

namespace detail {

std::string policy_digest(const Json& policy) { return durable::digest(control::canonical(policy)); }

bool is_text(const Json* value, std::string_view text) noexcept {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

bool is_true(const Json* value) noexcept { return value != nullptr && value->is_bool() && value->as_bool(); }

Version open_version(control::ControlPlane& records, sql::Connection& c, std::string_view tenant, const Json& key,
                     std::string_view actor) {
  std::optional<control::RecordRow> row = records._row(c, tenant, "policy", key);
  if (!row) throw storage::Denied(brindlecoast::service::control::refusals::record_not_found);
  Json value = records._open(*row);
  // Refuses anything but an object with its owner or project, so the
  // members read below belong to a version.
  records._access(c, tenant, value, actor, true);
  return Version{std::move(*row), std::move(value)};
}

}  // namespace detail

namespace {

using detail::is_text;
using detail::Version;

constexpr std::string_view kEvidenceInputs[] = {"protocol", "manifest", "observations"};

// The checks of a promotion that need no evaluation, in the order a client
// meets them: consent and evidence bound to this version, a schema-2
// protocol preregistered for this version, and a seed that makes the
// bootstrap a function of the evidence alone (an entropy-seeded one could
// be resubmitted until it passes).
void check_promotion(const Json& value, const Json& evidence, const Json& consent) {
  const Json& sha256 = value.at("sha256");
  const bool consented = consent.is_bool() && consent.as_bool();
  const Json* bound = evidence.is_object() ? evidence.find("policy_sha256") : nullptr;
  if (!consented || bound == nullptr || !bound->is_string() || *bound != sha256 ||
      !std::all_of(std::begin(kEvidenceInputs), std::end(kEvidenceInputs),
                   [&](std::string_view name) { return evidence.find(name) != nullptr; })) {
    throw storage::Denied(refusals::passing_bound_evaluation_and_consent_required);
  }
  // A protocol that is no object has no schema version to match.
  const Json& protocol = evidence.at("protocol");
  const Json* version = protocol.is_object() ? protocol.find("schema_version") : nullptr;
  if (version == nullptr || !eval_gate::json_equal(*version, Json(2))) {
    throw storage::Denied(refusals::matched_protocol_v2_required);
  }
  const Json* named = protocol.find("policy_sha256");
  if (named == nullptr || !named->is_string() || *named != sha256) {
    throw storage::Denied(refusals::evaluation_policy_mismatch);
  }
  const Json* seed = protocol.find("bootstrap_seed");
  if (seed == nullptr || !(seed->is_integer() || seed->is_string())) {
    throw storage::Denied(refusals::deterministic_bootstrap_seed_required);
  }
}

// Appends the move to the version's history, sets its state, writes it
// under `expected` and audits the move.
Json commit_transition(storage::kernel::Kernel& store, control::ControlPlane& records, sql::Connection& c,
                       std::string_view tenant, std::string_view actor, const Json& key, Json value,
                       const Json& expected, std::string_view target) {
  JsonObject& version = value.as_object();
  Json entry = Json::object(
      {{"from", version.at("state")}, {"to", Json(target)}, {"at", Json(store.now())}, {"actor", Json(actor)}});
  Json& history = version["history"];
  if (!history.is_array()) history = Json::array();
  history.as_array().push_back(std::move(entry));
  version.set("state", Json(target));
  Json record = records._write(c, tenant, "policy", key, value, expected);
  store.audit(c, tenant, "learning.transition",
              JsonObject{{"actor", Json(actor)}, {"id", record.at("id")}, {"state", Json(target)}});
  return record;
}

}  // namespace

Json Learning::propose(std::string_view tenant, std::string_view actor, const Json& key, const Json& settings,
                       const Json& expected, const Json& project) {
  Json completed(config::policy(settings));
  return store_.tx(tenant, [&](sql::Connection& c) {
    if (!durable::of(store_)._lock_policy(c, tenant).learning_enabled.on) {
      throw storage::Denied(refusals::learning_disabled);
    }
    if (records_._row(c, tenant, "policy", key)) {
      throw storage::Denied(refusals::policy_versions_are_immutable);
    }
    const std::string sha256 = detail::policy_digest(completed);
    JsonObject value;
    value.reserve(7);
    value.set("owner", Json(actor));
    value.set("project", project);
    value.set("settings", std::move(completed));
    value.set("sha256", Json(sha256));
    value.set("state", Json("draft"));
    value.set("history", Json::array());
    value.set("evidence", Json());
    Json version(std::move(value));
    records_._access(c, tenant, version, actor, true);
    Json record = records_._write(c, tenant, "policy", key, version, expected);
    store_.audit(c, tenant, "learning.proposed",
                 JsonObject{{"actor", Json(actor)}, {"id", record.at("id")}, {"sha256", Json(sha256)}});
    return record;
  });
}

Json Learning::transition(std::string_view tenant, std::string_view actor, const Json& key, const Json& expected,
                          const Json& target, const Json& evidence, const Json& consent) {
  const bool promotion = is_text(&target, "canary") || is_text(&target, "active");

  // Everything that needs no evaluation is checked under the fence, a stale
  // revision included; a move without evaluation is written there too.
  struct Opened {
    std::optional<Version> pending;  // a promotion still to evaluate
    Json written;                    // else the record written
  };
  Opened opened = store_.tx(tenant, [&](sql::Connection& c) {
    durable::of(store_)._lock(c, tenant);
    Version version = detail::open_version(records_, c, tenant, key, actor);
    const Json* state = version.value.find("state");
    if (!target.is_string() || state == nullptr || !state->is_string() ||
        !allowed(state->as_string(), target.as_string())) {
      throw storage::Denied(refusals::invalid_policy_transition);
    }
    if (promotion) check_promotion(version.value, evidence, consent);
    const std::int64_t revision = durable::integer(expected, 0, 2'147'483'646, brindlecoast::service::control::refusals::invalid_revision);
    if (revision != version.row.revision) throw storage::Denied(brindlecoast::service::control::refusals::revision_conflict);
    if (promotion) return Opened{std::move(version), Json()};
    return Opened{std::nullopt, commit_transition(store_, records_, c, tenant, actor, key, std::move(version.value),
                                                  expected, target.as_string())};
  });
  if (!opened.pending) return std::move(opened.written);
  Version& read = *opened.pending;

  // Up to 10,000 bootstrap draws over megabytes of evidence: with no
  // transaction open, so that the tenant's admissions do not wait for it.
  const Json report =
      eval_gate::evaluate(evidence.at("protocol"), evidence.at("manifest"), evidence.at("observations"));
  const std::string report_sha256 = eval_gate::fingerprint(report);
  if (!is_text(report.find("decision"), "PASS")) {
    // The refusal leaves a trace of its own, so that evidence resubmitted
    // until it passes shows as the run of failures it was.
    store_.tx(tenant, [&](sql::Connection& c) {
      store_.audit(c, tenant, "learning.gate_not_passed",
                   JsonObject{{"actor", Json(actor)},
                              {"id", key},
                              {"target", target},
                              {"protocol_sha256", report.at("protocol_sha256")},
                              {"report_sha256", Json(report_sha256)}});
    });
    throw storage::Denied(refusals::quality_cost_gate_not_passed);
  }

  return store_.tx(tenant, [&](sql::Connection& c) {
    durable::of(store_)._lock(c, tenant);
    // The very write that was checked, or nothing: a new revision, or a
    // version that expired and was proposed afresh, has not been evaluated.
    const std::optional<control::RecordRow> now = records_._row(c, tenant, "policy", key);
    if (!now || now->revision != read.row.revision || now->ciphertext != read.row.ciphertext) {
      throw storage::Denied(brindlecoast::service::control::refusals::revision_conflict);
    }
    // Membership of the version's project may have changed meanwhile.
    records_._access(c, tenant, read.value, actor, true);
    JsonObject& version = read.value.as_object();
    version.set("evidence", Json::object({{"report", report},
                                          {"report_sha256", Json(report_sha256)},
                                          {"policy_sha256", version.at("sha256")}}));
    return commit_transition(store_, records_, c, tenant, actor, key, std::move(read.value), expected,
                             target.as_string());
  });
}

}  // namespace brindlecoast::service::learning
