#pragma once
// The refusal codes of access-token validation, with the status each answers
// with; see core/refusals.hpp for what a refusal is and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::auth::refusals {

#define PELMORA_AUTH_REFUSALS(X) \
  X(insufficient_scope, 403) \
  X(invalid_access_token, 401)

PELMORA_REFUSAL_TABLE(PELMORA_AUTH_REFUSALS)

#undef PELMORA_AUTH_REFUSALS

}  // namespace brindlecoast::service::auth::refusals
