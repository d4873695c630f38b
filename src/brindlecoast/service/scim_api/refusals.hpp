#pragma once
// The refusal codes of the SCIM API, with the status each answers with; see
// core/refusals.hpp for what a refusal is and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::scim_api::refusals {

#define PELMORA_SCIM_API_REFUSALS(X) \
  X(invalidPath, 400) \
  X(invalidSyntax, 400) \
  X(scim_not_configured, 503)

PELMORA_REFUSAL_TABLE(PELMORA_SCIM_API_REFUSALS)

#undef PELMORA_SCIM_API_REFUSALS

}  // namespace brindlecoast::service::scim_api::refusals
