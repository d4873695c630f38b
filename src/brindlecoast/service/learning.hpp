#pragma once
// Policy learning, a storage module ("learning") that keeps its records in
// the control plane's record store and declares no table of its own.
//
// Policy versions are records of kind "policy": an immutable candidate
// tenant policy, digest-identified, promoted draft -> shadow -> canary ->
// active (the last two steps only on a passing paired evaluation of
// evidence that names the candidate, with consent), quarantined from any
// state and for good. An active version can be made the tenant's live
// policy (the policy column of its tenant row), rolled back to the policy
// it replaced, and watched: a request set with a rejected answer
// quarantines the version and, while its settings are still live, puts the
// kept policy back.
//
// Every operation is a tenant transaction that takes the tenant fence
// first, except that a promotion evaluates its evidence with no
// transaction open: it reads and checks under the fence, evaluates, then
// writes under the fence again only if the version is still the revision it
// read. Refusals are storage::Denied; bad settings or evidence fail with the
// configuration's or the evaluation's own InvalidValue, MissingKey or
// WrongType.

#include <cstdint>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::storage::kernel {
class Kernel;
struct Module;
}  // namespace brindlecoast::service::storage::kernel
namespace brindlecoast::service::control {
class ControlPlane;
}
namespace brindlecoast::service::sql {
class Connection;
}

namespace brindlecoast::service::learning {

// The module's name on a kernel.
inline constexpr std::string_view NAME = "learning";

// Failure proposals (failures.cpp): what a proposal may name, and its
// default lifetime.
inline constexpr std::string_view FAILURE_CATEGORIES[] = {"command", "path", "dependency", "search",
                                                          "oversized_file"};
inline constexpr std::string_view FAILURE_ENVIRONMENT_KEYS[] = {"runtime",          "dependency_version", "version",
                                                                "dependency",       "project_revision",   "platform"};
inline constexpr std::int64_t FAILURE_TTL = 604'800;  // seven days
// A policy version's state and the states it may move to ("" unused).
struct PolicyState {
  std::string_view name;
  std::string_view targets[2];
};

// Every state there is; "quarantined" is final.
inline constexpr PolicyState STATES[] = {{"draft", {"shadow", "quarantined"}},
                                         {"shadow", {"canary", "quarantined"}},
                                         {"canary", {"active", "quarantined"}},
                                         {"active", {"quarantined", ""}},
                                         {"quarantined", {"", ""}}};

// Whether STATES lets a version in `from` move to `to`.
bool allowed(std::string_view from, std::string_view to) noexcept;

class Learning {
 public:
  // Keeps the kernel and the kernel's record store, which must be registered
  // first.
  explicit Learning(storage::kernel::Kernel& store);

  storage::kernel::Kernel& store() const noexcept { return store_; }
  control::ControlPlane& records() const noexcept { return records_; }

  // ---- Failure proposals (failures.cpp) -------------------------------------

  // Stores a consented failure proposal as the record "failure" `key`
  // (revision 1, expiring `ttl` seconds from now, owned by the actor), its
  // observation and fix redacted (secret.hpp), with the error signature
  // a search finds it by; returns the write's view. Refusals in order:
  // "invalid_failure_proposal" (400: `consent` not JSON true, a category
  // not among FAILURE_CATEGORIES, texts that are not strings or longer
  // than 16,000 characters together, not an array of 1 to 100 request
  // ids), "invalid_failure_environment" (400; an absent or empty
  // environment stands for {}), the tenant lock's, "learning_disabled"
  // (403), "verified_success_required" (422: a cited request without
  // accepted feedback of the tenant), then the write's.
  core::Json failure(std::string_view tenant, std::string_view actor, const core::Json& key,
                     const core::Json& category, const core::Json& observation, const core::Json& proposed_fix,
                     const core::Json& verified_request_ids, const core::Json& consent = core::Json(false),
                     const core::Json& ttl = core::Json(FAILURE_TTL),
                     const core::Json& environment = core::Json()) const;

  // A copy of a failure environment: an object whose members are among
  // FAILURE_ENVIRONMENT_KEYS, each a string of at most 256 characters in
  // which SECRET finds nothing. Denied "invalid_failure_environment"
  // (400) for anything else.
  static core::JsonObject _failure_environment(const core::Json& environment);

  // The actor's live failure records whose error signature equals that of
  // `observation` under `environment` and whose cited requests all still
  // have accepted feedback, by key: {"matches": the first `limit`,
  // "method": "exact_error_environment_v1", "abstained": no match at all,
  // "automatic_application": false}. Writes nothing. Refusals:
  // "invalid_limit" (400, not 1 to 20), "invalid_observation" (400, not a
  // string of 1 to 8,000 characters), "invalid_failure_environment" (400),
  // "explicit_failure_environment_required" (400, an empty one), the
  // tenant lock's, "learning_disabled" (403), "record_limit" (429),
  // "stored_content_unavailable" (503).
  core::Json failure_search(std::string_view tenant, std::string_view actor, const core::Json& observation,
                            const core::Json& environment, const core::Json& limit = core::Json(5)) const;

  // Whether every request id in `requests` (an array) has accepted
  // feedback of the tenant, looked up one by one on `c` and stopping at
  // the first that has none. True for an empty array.
  static bool verified(sql::Connection& c, std::string_view tenant, const core::Json& requests);

  // The error signature of an observation under a checked environment:
  // digest(canonical([casefold(strip(redact(observation))), environment])).
  static std::string error_signature(std::string_view observation, const core::JsonObject& environment);

  // ---- Policy versions (policy_versions.cpp) ----------------------------------

  // Stores the version `key` of the candidate policy `settings` (completed
  // and checked by config::policy before any lock) for `actor`: {"id",
  // "revision": 1, "expires", "value": {"owner", "project", "settings",
  // "sha256", "state": "draft", "history": [], "evidence": null}}, audited
  // "learning.proposed". Refusals after the fence's: "learning_disabled"
  // (403) unless the live policy enables learning, "invalid_identifier"
  // (400), "policy_versions_are_immutable" (409) while a version lives under
  // the key, "record_not_found" (404) without write access through
  // `project`, then the record write's ("invalid_revision", 400;
  // "revision_conflict", 409, unless `expected` is 0; "record_size";
  // "tenant_record_quota").
  core::Json propose(std::string_view tenant, std::string_view actor, const core::Json& key,
                     const core::Json& settings, const core::Json& expected = core::Json(0),
                     const core::Json& project = core::Json());

  // Moves the version `key` at revision `expected` to `target`, appends
  // {"from", "to", "at", "actor"} to its history, audits
  // "learning.transition" and returns the written record. Into "canary" or
  // "active" only with `consent` JSON true and `evidence` {"protocol",
  // "manifest", "observations", "policy_sha256"} for this version whose
  // schema-2 protocol names the version's digest and a bootstrap seed that
  // is an integer or a text, and whose evaluation passes; the report is kept
  // as the version's evidence. Refusals in order: the fence's,
  // "invalid_identifier", "record_not_found" (404, also without write
  // access), "invalid_policy_transition" (409),
  // "passing_bound_evaluation_and_consent_required",
  // "matched_protocol_v2_required", "evaluation_policy_mismatch",
  // "deterministic_bootstrap_seed_required" (422 each), "invalid_revision"
  // (400) and "revision_conflict" (409) before any evaluation, the
  // evaluation's own failures, "quality_cost_gate_not_passed" (422, audited
  // "learning.gate_not_passed" in a transaction of its own), then
  // "revision_conflict" when the version changed while it was evaluated, and
  // the write's size and quota refusals.
  core::Json transition(std::string_view tenant, std::string_view actor, const core::Json& key,
                        const core::Json& expected, const core::Json& target,
                        const core::Json& evidence = core::Json(), const core::Json& consent = core::Json(false));

  // ---- The live policy (live_policy.cpp) --------------------------------------

  // Makes the settings of the evaluated, active, not yet applied version
  // `key` the tenant's live policy, keeping the policy it replaces in the
  // version (`rollback_settings`, `applied` true). `expected_current_sha256`
  // is the digest of the canonical text of the live policy the caller saw.
  // Returns {"applied": true, "revision", "policy_sha256"}; audits
  // "learning.applied". Refusals after the common opening's (fence,
  // "invalid_identifier", "record_not_found"):
  // "evaluated_active_policy_required" (422), "live_policy_changed" (409),
  // "policy_version_outdated" (422) when the settings no longer come out of
  // config::policy as stored, then the write's.
  core::Json apply(std::string_view tenant, std::string_view actor, const core::Json& key,
                   const core::Json& expected, const core::Json& expected_current_sha256);

  // Puts back the policy the applied version `key` replaced, while the live
  // policy is still exactly its settings, and quarantines it (no history
  // entry). Returns {"rolled_back": true, "revision"}; audits
  // "learning.rolled_back". "live_policy_changed_or_not_applied" (409)
  // after the common opening's refusals, then the write's.
  core::Json rollback(std::string_view tenant, std::string_view actor, const core::Json& key,
                      const core::Json& expected);

  // Counts what became of 1 to 1,000 distinct requests of the tenant
  // (`request_ids`, texts) into the version's `latest_outcomes` {"samples",
  // "accepted", "rejected", "unknown_quality", "unknown_cost",
  // "known_microusd"} and returns the written record. A rejected request
  // quarantines a version in "shadow", "canary" or "active" (history reason
  // "observed_regression"); when it is applied and its settings are still
  // live, the kept policy is put back too, audited "learning.auto_rollback".
  // "invalid_outcome_set" (400) before the store; an element that is not a
  // text is WrongType; "request_not_found" (404) when an id names no request
  // of the tenant; then the write's.
  core::Json outcomes(std::string_view tenant, std::string_view actor, const core::Json& key,
                      const core::Json& expected, const core::Json& request_ids);

 private:
  storage::kernel::Kernel& store_;
  control::ControlPlane& records_;
};

// The module's registration: its name and version 1, no tables.
storage::kernel::Module module();

// One registration line of a composition, after the control plane's.
void install(storage::kernel::Kernel& kernel);

// The learning install() kept on `kernel`; RuntimeFailure when the
// composition did not register the module.
Learning& of(const storage::kernel::Kernel& kernel);

}  // namespace brindlecoast::service::learning
