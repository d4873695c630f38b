#pragma once
// The refusal codes of identity and sign-in, with the status each answers
// with; see core/refusals.hpp for what a refusal is and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::identity::refusals {

#define PELMORA_IDENTITY_REFUSALS(X) \
  X(identity_not_provisioned, 403) \
  X(identity_revision_conflict, 409) \
  X(identity_role_denied, 403) \
  X(invalid_identity, 400)

PELMORA_REFUSAL_TABLE(PELMORA_IDENTITY_REFUSALS)

#undef PELMORA_IDENTITY_REFUSALS

}  // namespace brindlecoast::service::identity::refusals
