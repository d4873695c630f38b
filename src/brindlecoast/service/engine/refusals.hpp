#pragma once
// The refusal codes of the engine, with the status each answers with; see
// core/refusals.hpp for what a refusal is and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::engine::refusals {

#define PELMORA_ENGINE_REFUSALS(X) \
  X(invalid_fidelity_contract, 400)

PELMORA_REFUSAL_TABLE(PELMORA_ENGINE_REFUSALS)

#undef PELMORA_ENGINE_REFUSALS

}  // namespace brindlecoast::service::engine::refusals
