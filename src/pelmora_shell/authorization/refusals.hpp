#pragma once
// The refusal codes of the account service, with the status each answers with;
// see core/refusals.hpp for what a refusal is and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace pelmora_shell::authorization::refusals {

#define PELMORA_SHELL_AUTHORIZATION_REFUSALS(X) \
  X(unauthorized, 401)

PELMORA_REFUSAL_TABLE(PELMORA_SHELL_AUTHORIZATION_REFUSALS)

#undef PELMORA_SHELL_AUTHORIZATION_REFUSALS

}  // namespace pelmora_shell::authorization::refusals
