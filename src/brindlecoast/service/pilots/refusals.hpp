#pragma once
// The refusal codes of pilot contracts, with the status each answers with; see
// core/refusals.hpp for what a refusal is and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::pilots::refusals {

#define PELMORA_PILOTS_REFUSALS(X) \
  X(invalid_pilot_contract, 400) \
  X(invalid_pilot_session, 400)

PELMORA_REFUSAL_TABLE(PELMORA_PILOTS_REFUSALS)

#undef PELMORA_PILOTS_REFUSALS

}  // namespace brindlecoast::service::pilots::refusals
