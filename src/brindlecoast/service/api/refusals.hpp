#pragma once
// The refusal codes of the service API, with the status each answers with; see
// core/refusals.hpp for what a refusal is and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::api::refusals {

#define PELMORA_API_REFUSALS(X) \
  X(billing_authoritative_reconciliation_not_configured, 503) \
  X(billing_provider_error, 502) \
  X(handles_required, 422) \
  X(invalid_idempotency_key, 422) \
  X(invalid_original, 400) \
  X(one_original_representation_required, 400) \
  X(retrieval_capability_required, 422) \
  X(unknown_plan, 422)

PELMORA_REFUSAL_TABLE(PELMORA_API_REFUSALS)

#undef PELMORA_API_REFUSALS

}  // namespace brindlecoast::service::api::refusals
