#pragma once
// The refusal codes of the payment provider's binding, with the status each
// answers with; see core/refusals.hpp for what a refusal is and the rules of a
// table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::billing::refusals {

#define PELMORA_BILLING_REFUSALS(X) \
  X(billing_not_configured, 503) \
  X(invalid_webhook_signature, 400) \
  X(subscription_tenant_missing, 422)

PELMORA_REFUSAL_TABLE(PELMORA_BILLING_REFUSALS)

#undef PELMORA_BILLING_REFUSALS

}  // namespace brindlecoast::service::billing::refusals
