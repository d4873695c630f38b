#pragma once
// The refusal codes of customer bindings, usage meters and the payment
// webhook, with the status each answers with; see core/refusals.hpp for what a
// refusal is and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::commerce::refusals {

#define PELMORA_COMMERCE_REFUSALS(X) \
  X(billing_api_not_configured, 503) \
  X(billing_binding_conflict, 409) \
  X(billing_customer_not_bound, 404) \
  X(billing_customer_resolution_required, 422) \
  X(billing_event_id_collision, 409) \
  X(billing_event_not_found, 404) \
  X(billing_provider_binding_mismatch, 502) \
  X(billing_response_limit, 502) \
  X(invalid_billing_identifier, 400) \
  X(invalid_billing_resource, 400) \
  X(invalid_meter_event, 400) \
  X(invoice_binding_conflict, 409) \
  X(meter_event_not_found, 404) \
  X(meter_id_collision, 409) \
  X(subscription_binding_conflict, 409) \
  X(subscription_plan_unknown, 422)

PELMORA_REFUSAL_TABLE(PELMORA_COMMERCE_REFUSALS)

#undef PELMORA_COMMERCE_REFUSALS

// A code that answers with another status where another operation raises
// it: the webhook's inbox refuses an event of an unbound customer as
// unprocessable (422), while the tenant-side lookup of the same binding
// answers not found (404).
inline constexpr ::brindlecoast::core::RefusalCode billing_customer_not_bound_event =
    ::brindlecoast::core::RefusalCode::table_entry("billing_customer_not_bound", 422);

}  // namespace brindlecoast::service::commerce::refusals
