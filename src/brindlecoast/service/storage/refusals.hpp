#pragma once
// The refusal codes of the tenant store, with the status each answers with;
// see core/refusals.hpp for what a refusal is and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::storage::refusals {

#define PELMORA_STORE_REFUSALS(X) \
  X(daily_budget_limit, 402) \
  X(encrypted_memory_not_configured, 503) \
  X(feedback_already_recorded, 409) \
  X(hourly_budget_limit, 402) \
  X(invalid_api_key, 401) \
  X(invalid_api_key_or_scope, 401) \
  X(memory_item_limit, 413) \
  X(model_or_provider_denied, 403) \
  X(monthly_budget_limit, 402) \
  X(price_required_for_budget, 422) \
  X(request_not_pending, 409) \
  X(request_not_reconcilable, 409) \
  X(request_rate_limit, 429) \
  X(token_rate_limit, 429) \
  X(unreconciled_spend, 402)

PELMORA_REFUSAL_TABLE(PELMORA_STORE_REFUSALS)

#undef PELMORA_STORE_REFUSALS

}  // namespace brindlecoast::service::storage::refusals
