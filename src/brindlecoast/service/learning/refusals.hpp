#pragma once
// The refusal codes of policy versions, promotions and failure proposals, with
// the status each answers with; see core/refusals.hpp for what a refusal is
// and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::learning::refusals {

#define PELMORA_LEARNING_REFUSALS(X) \
  X(deterministic_bootstrap_seed_required, 422) \
  X(evaluated_active_policy_required, 422) \
  X(evaluation_policy_mismatch, 422) \
  X(explicit_failure_environment_required, 400) \
  X(invalid_failure_environment, 400) \
  X(invalid_failure_proposal, 400) \
  X(invalid_observation, 400) \
  X(invalid_outcome_set, 400) \
  X(invalid_policy_transition, 409) \
  X(learning_disabled, 403) \
  X(live_policy_changed, 409) \
  X(live_policy_changed_or_not_applied, 409) \
  X(matched_protocol_v2_required, 422) \
  X(passing_bound_evaluation_and_consent_required, 422) \
  X(policy_version_outdated, 422) \
  X(policy_versions_are_immutable, 409) \
  X(quality_cost_gate_not_passed, 422) \
  X(verified_success_required, 422)

PELMORA_REFUSAL_TABLE(PELMORA_LEARNING_REFUSALS)

#undef PELMORA_LEARNING_REFUSALS

}  // namespace brindlecoast::service::learning::refusals
