#pragma once
// The refusal codes of the upstream circuit breaker, with the status each
// answers with; see core/refusals.hpp for what a refusal is and the rules of a
// table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::resilience::refusals {

#define PELMORA_RESILIENCE_REFUSALS(X) \
  X(upstream_circuit_open, 503)

PELMORA_REFUSAL_TABLE(PELMORA_RESILIENCE_REFUSALS)

#undef PELMORA_RESILIENCE_REFUSALS

}  // namespace brindlecoast::service::resilience::refusals
