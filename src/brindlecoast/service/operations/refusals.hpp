#pragma once
// The refusal codes of operations on the store, with the status each answers
// with; see core/refusals.hpp for what a refusal is and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::operations::refusals {

#define PELMORA_OPERATIONS_REFUSALS(X) \
  X(statement_request_not_found, 404)

PELMORA_REFUSAL_TABLE(PELMORA_OPERATIONS_REFUSALS)

#undef PELMORA_OPERATIONS_REFUSALS

}  // namespace brindlecoast::service::operations::refusals
