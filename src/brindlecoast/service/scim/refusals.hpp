#pragma once
// The refusal codes of SCIM provisioning, with the status each answers with;
// see core/refusals.hpp for what a refusal is and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::scim::refusals {

#define PELMORA_SCIM_REFUSALS(X) \
  X(invalidFilter, 400) \
  X(invalidValue, 400) \
  X(invalid_pagination, 400) \
  X(mutability, 400) \
  X(uniqueness, 409) \
  X(version_conflict, 412)

PELMORA_REFUSAL_TABLE(PELMORA_SCIM_REFUSALS)

#undef PELMORA_SCIM_REFUSALS

}  // namespace brindlecoast::service::scim::refusals
