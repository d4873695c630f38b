#pragma once
// The refusal codes of the provider table, with the status each answers with;
// see core/refusals.hpp for what a refusal is and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::providers::refusals {

#define PELMORA_PROVIDERS_REFUSALS(X) \
  X(aws_auth_backend_unavailable, 503) \
  X(aws_credentials_unavailable, 503) \
  X(provider_credential_unavailable, 503)

PELMORA_REFUSAL_TABLE(PELMORA_PROVIDERS_REFUSALS)

#undef PELMORA_PROVIDERS_REFUSALS

}  // namespace brindlecoast::service::providers::refusals
