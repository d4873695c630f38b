#pragma once
// The refusal codes of organisations, with the status each answers with; see
// core/refusals.hpp for what a refusal is and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace pelmora_shell::orgs::refusals {

#define PELMORA_SHELL_ORGS_REFUSALS(X) \
  X(already_a_member, 409) \
  X(forbidden, 403) \
  X(invalid_email, 400) \
  X(invalid_name, 400) \
  X(invalid_role, 400) \
  X(invalid_service_account_name, 400) \
  X(invite_for_another_email, 403) \
  X(invite_invalid_or_expired, 404) \
  X(last_owner, 409) \
  X(no_such_member, 404) \
  X(no_such_service_account, 404) \
  X(not_a_member, 404) \
  X(service_account_exists, 409) \
  X(too_many_orgs, 409) \
  X(too_many_seats, 409)

PELMORA_REFUSAL_TABLE(PELMORA_SHELL_ORGS_REFUSALS)

#undef PELMORA_SHELL_ORGS_REFUSALS

}  // namespace pelmora_shell::orgs::refusals
