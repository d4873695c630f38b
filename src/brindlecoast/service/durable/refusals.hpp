#pragma once
// The refusal codes of durable state, with the status each answers with; see
// core/refusals.hpp for what a refusal is and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::durable::refusals {

#define PELMORA_DURABLE_REFUSALS(X) \
  X(code_elision_disabled, 403) \
  X(invalid_cache_ttl, 400) \
  X(invalid_elision_ttl, 400) \
  X(invalid_json_pointer, 400) \
  X(invalid_retrieval_mode, 400) \
  X(invalid_scope, 400) \
  X(invalid_session_revision, 400) \
  X(invalid_session_ttl, 400) \
  X(json_pointer_unavailable, 422) \
  X(original_not_found, 404) \
  X(original_not_utf8, 422) \
  X(original_size_exceeded, 413) \
  X(original_storage_quota_exceeded, 429) \
  X(recovery_state_quota, 413) \
  X(retrieval_budget_exceeded, 429) \
  X(retrieval_range_exceeded, 413) \
  X(session_revision_conflict, 409) \
  X(sessions_disabled, 403) \
  X(shared_cache_disabled, 403)

PELMORA_REFUSAL_TABLE(PELMORA_DURABLE_REFUSALS)

#undef PELMORA_DURABLE_REFUSALS

}  // namespace brindlecoast::service::durable::refusals
