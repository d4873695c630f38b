#pragma once
// Refusals: what the service raises when it declines a client's request for a
// reason the client must see (an unknown tenant or key, a limit, a budget, a
// disabled feature, a conflict). A refusal is a code and the HTTP status to
// answer with; the HTTP layer answers with that status and
// {"error": {"type": code}}. Its what() is the code itself; the refusals that
// a default causes also get a "message" naming the switch that changes it
// (refusal_hint below), the others carry no text meant for people.
//
// Every code is a line of the one table below, with its status. A refusal is
// made from a table entry and nothing else, so a code that is not listed, or
// a code built from input, does not compile; the status always comes with the
// code. A refusal is a core::Error whose code() is its own code.
//
// A refusal is not an invalid-input error (core::InvalidValue): a malformed
// argument is reported as InvalidValue with an exact message and no status,
// which the HTTP layer answers with 400 "invalid_request".

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::core {

// One entry of the refusal table. Only the table makes them.
class RefusalCode {
 public:
  constexpr const char* code() const noexcept { return code_; }
  constexpr int status() const noexcept { return status_; }

 private:
  constexpr RefusalCode(const char* code, int status) noexcept : code_(code), status_(status) {}
  friend struct Refusals;

  const char* code_;
  int status_;
};

// The refusal codes and their statuses. 429 is the status of the rate and
// concurrency limits. Codes are snake-case, except the SCIM error types
// (invalidFilter, invalidPath, invalidSyntax, invalidValue, mutability,
// uniqueness), which keep the names SCIM clients match on.
#define PELMORA_REFUSALS(X) \
  X(acting_owner_required, 400) \
  X(admin_authentication_required, 401) \
  X(already_a_member, 409) \
  X(api_key_or_access_token_required, 401) \
  X(aws_auth_backend_unavailable, 503) \
  X(aws_credentials_unavailable, 503) \
  X(billing_api_not_configured, 503) \
  X(billing_authoritative_reconciliation_not_configured, 503) \
  X(billing_binding_conflict, 409) \
  X(billing_customer_not_bound, 404) \
  X(billing_customer_resolution_required, 422) \
  X(billing_event_id_collision, 409) \
  X(billing_event_not_found, 404) \
  X(billing_not_configured, 503) \
  X(billing_provider_binding_mismatch, 502) \
  X(billing_provider_error, 502) \
  X(billing_response_limit, 502) \
  X(binary_requests_not_supported, 415) \
  X(catalog_scope_change, 409) \
  X(code_elision_disabled, 403) \
  X(codex_model_routing_requires_explicit_client_selection, 422) \
  X(codex_subscription_is_not_api_dollar_billing, 422) \
  X(component_not_found, 404) \
  X(compressed_request_not_supported, 415) \
  X(credential_revision_conflict, 409) \
  X(daily_budget_limit, 402) \
  X(deterministic_bootstrap_seed_required, 422) \
  X(duplicate_tool_name, 400) \
  X(duplicate_upstream_tool, 502) \
  X(durable_state_disabled, 503) \
  X(encrypted_memory_not_configured, 503) \
  X(encrypted_storage_not_configured, 503) \
  X(endpoint_not_enabled, 404) \
  X(evaluated_active_policy_required, 422) \
  X(evaluation_policy_mismatch, 422) \
  X(explicit_failure_environment_required, 400) \
  X(feedback_already_recorded, 409) \
  X(forbidden, 403) \
  X(handles_required, 422) \
  X(hourly_budget_limit, 402) \
  X(identity_is_authenticated, 400) \
  X(identity_not_provisioned, 403) \
  X(identity_revision_conflict, 409) \
  X(identity_role_denied, 403) \
  X(import_memory_source_mismatch, 400) \
  X(import_resource_checksum, 400) \
  X(import_would_overwrite_record, 409) \
  X(insufficient_scope, 403) \
  X(invalidFilter, 400) \
  X(invalidPath, 400) \
  X(invalidSyntax, 400) \
  X(invalidValue, 400) \
  X(invalid_access_token, 401) \
  X(invalid_api_key, 401) \
  X(invalid_api_key_or_scope, 401) \
  X(invalid_billing_identifier, 400) \
  X(invalid_billing_resource, 400) \
  X(invalid_cache_ttl, 400) \
  X(invalid_catalog, 400) \
  X(invalid_component_request, 400) \
  X(invalid_deletion_kind, 400) \
  X(invalid_discovery, 400) \
  X(invalid_elision_ttl, 400) \
  X(invalid_email, 400) \
  X(invalid_end, 400) \
  X(invalid_failure_environment, 400) \
  X(invalid_failure_proposal, 400) \
  X(invalid_fidelity_contract, 400) \
  X(invalid_idempotency_key, 422) \
  X(invalid_identifier, 400) \
  X(invalid_identity, 400) \
  X(invalid_import_expiry, 400) \
  X(invalid_import_project, 400) \
  X(invalid_import_scope, 400) \
  X(invalid_json, 400) \
  X(invalid_json_pointer, 400) \
  X(invalid_limit, 400) \
  X(invalid_members, 400) \
  X(invalid_memory, 400) \
  X(invalid_meter_event, 400) \
  X(invalid_model, 400) \
  X(invalid_name, 400) \
  X(invalid_oauth_enrollment, 400) \
  X(invalid_observation, 400) \
  X(invalid_optimization_mode, 400) \
  X(invalid_original, 400) \
  X(invalid_outcome_set, 400) \
  X(invalid_pagination, 400) \
  X(invalid_pilot_contract, 400) \
  X(invalid_pilot_session, 400) \
  X(invalid_policy_transition, 409) \
  X(invalid_provider_request, 400) \
  X(invalid_query, 400) \
  X(invalid_record_kind, 400) \
  X(invalid_resource, 400) \
  X(invalid_retrieval_mode, 400) \
  X(invalid_revision, 400) \
  X(invalid_role, 400) \
  X(invalid_scope, 400) \
  X(invalid_service_account_name, 400) \
  X(invalid_session_revision, 400) \
  X(invalid_session_ttl, 400) \
  X(invalid_start, 400) \
  X(invalid_text, 400) \
  X(invalid_tool_schema, 400) \
  X(invalid_ttl, 400) \
  X(invalid_upstream_call, 400) \
  X(invalid_webhook_signature, 400) \
  X(invalid_websocket_message, 400) \
  X(invite_for_another_email, 403) \
  X(invite_invalid_or_expired, 404) \
  X(invoice_binding_conflict, 409) \
  X(json_pointer_unavailable, 422) \
  X(last_owner, 409) \
  X(learned_ranking_not_enabled, 403) \
  X(learning_disabled, 403) \
  X(live_policy_changed, 409) \
  X(live_policy_changed_or_not_applied, 409) \
  X(matched_protocol_v2_required, 422) \
  X(memory_disabled, 403) \
  X(memory_item_limit, 413) \
  X(memory_source_scope_mismatch, 403) \
  X(meter_event_not_found, 404) \
  X(meter_id_collision, 409) \
  X(model_or_provider_denied, 403) \
  X(monthly_budget_limit, 402) \
  X(mutability, 400) \
  X(no_such_member, 404) \
  X(no_such_service_account, 404) \
  X(not_a_member, 404) \
  X(not_found, 404) \
  X(one_original_representation_required, 400) \
  X(origin_not_allowed, 403) \
  X(original_not_found, 404) \
  X(original_not_utf8, 422) \
  X(original_size_exceeded, 413) \
  X(original_storage_quota_exceeded, 429) \
  X(output_limit_exceeded, 422) \
  X(overlapping_websocket_response, 409) \
  X(passing_bound_evaluation_and_consent_required, 422) \
  X(policy_version_outdated, 422) \
  X(policy_versions_are_immutable, 409) \
  X(price_required_for_budget, 422) \
  X(project_in_use, 409) \
  X(project_owner_required, 403) \
  X(provider_credential_unavailable, 503) \
  X(provider_mount_model_mismatch, 422) \
  X(provider_mount_not_allowed, 403) \
  X(proxy_authentication_error, 401) \
  X(proxy_overloaded, 429) \
  X(quality_cost_gate_not_passed, 422) \
  X(record_limit, 429) \
  X(record_not_found, 404) \
  X(record_size, 413) \
  X(recovery_disabled, 403) \
  X(recovery_state_quota, 413) \
  X(request_not_found, 404) \
  X(request_not_pending, 409) \
  X(request_not_reconcilable, 409) \
  X(request_rate_limit, 429) \
  X(request_too_large, 413) \
  X(resource_not_allowed, 403) \
  X(resource_revision_changed, 409) \
  X(retrieval_budget_exceeded, 429) \
  X(retrieval_capability_required, 422) \
  X(retrieval_range_exceeded, 413) \
  X(reviewed_import_checksum_required, 409) \
  X(revision_conflict, 409) \
  X(scim_not_configured, 503) \
  X(scope_change_requires_new_memory, 409) \
  X(scope_change_requires_new_resource, 409) \
  X(service_account_exists, 409) \
  X(service_draining, 503) \
  X(session_revision_conflict, 409) \
  X(sessions_disabled, 403) \
  X(shared_cache_disabled, 403) \
  X(statement_request_not_found, 404) \
  X(store_not_writable, 503) \
  X(stored_content_unavailable, 503) \
  X(subscription_binding_conflict, 409) \
  X(subscription_plan_unknown, 422) \
  X(subscription_tenant_missing, 422) \
  X(table_query_source_limit, 413) \
  X(tenant_concurrency_limit, 429) \
  X(tenant_inactive, 403) \
  X(tenant_record_quota, 429) \
  X(tenant_role_not_installed, 503) \
  X(token_rate_limit, 429) \
  X(too_many_orgs, 409) \
  X(too_many_seats, 409) \
  X(tool_arguments_invalid, 400) \
  X(tool_not_allowed, 403) \
  X(tool_not_in_current_catalog, 403) \
  X(unauthorized, 401) \
  X(uniqueness, 409) \
  X(unknown_plan, 422) \
  X(unknown_tenant, 401) \
  X(unreconciled_spend, 402) \
  X(unsupported_import_record, 400) \
  X(upstream_catalog_limit, 502) \
  X(upstream_circuit_open, 503) \
  X(upstream_credential_unavailable, 503) \
  X(upstream_invalid_tool_schema, 502) \
  X(upstream_not_found, 404) \
  X(upstream_oauth_auth_method_unsupported, 503) \
  X(upstream_oauth_client_secret_missing, 503) \
  X(upstream_oauth_enrollment_required, 503) \
  X(upstream_oauth_expiry_invalid, 502) \
  X(upstream_oauth_not_configured, 503) \
  X(upstream_oauth_reauthentication_required, 503) \
  X(upstream_oauth_refresh_busy, 503) \
  X(upstream_oauth_refresh_conflict, 409) \
  X(upstream_oauth_refresh_rejected, 503) \
  X(upstream_oauth_response_invalid, 502) \
  X(upstream_oauth_token_type_invalid, 502) \
  X(upstream_result_limit, 502) \
  X(verified_success_required, 422) \
  X(version_conflict, 412)

struct Refusals {
#define PELMORA_REFUSAL_ENTRY(name, status) static constexpr RefusalCode name{#name, status};
  PELMORA_REFUSALS(PELMORA_REFUSAL_ENTRY)
#undef PELMORA_REFUSAL_ENTRY

  // A code that answers with another status where another operation raises
  // it: the webhook's inbox refuses an event of an unbound customer as
  // unprocessable (422), while the tenant-side lookup of the same binding
  // answers not found (404).
  static constexpr RefusalCode billing_customer_not_bound_event{"billing_customer_not_bound", 422};

  // Every entry, in table order.
#define PELMORA_REFUSAL_ITEM(name, status) name,
  static constexpr RefusalCode all[] = {PELMORA_REFUSALS(PELMORA_REFUSAL_ITEM)};
#undef PELMORA_REFUSAL_ITEM
};

#undef PELMORA_REFUSALS

// The one sentence a person reads beside a refusal that a default causes:
// the switch that changes it. Empty for every other code, whose answer
// stays the code alone. Clients match on the code, never on this text.
constexpr std::string_view refusal_hint(std::string_view code) noexcept {
  if (code == Refusals::recovery_disabled.code()) {
    return "Recovery of stored originals is off in this tenant's policy (the default); set \"recovery_enabled\": "
           "true in the policy to turn it on.";
  }
  if (code == Refusals::memory_disabled.code()) {
    return "Memory is off in this tenant's policy (the default); set \"memory_enabled\": true in the policy to "
           "turn it on.";
  }
  if (code == Refusals::tenant_concurrency_limit.code()) {
    return "This tenant already has as many requests pending as its policy's \"max_inflight\" allows (8 by "
           "default); retry after a moment, or raise \"max_inflight\" in the policy.";
  }
  return {};
}

class Refusal : public Error {
 public:
  explicit Refusal(const RefusalCode& entry) : Error(entry.code(), entry.code()), status_(entry.status()) {}

  int status() const noexcept { return status_; }

 private:
  int status_;
};

}  // namespace brindlecoast::core
