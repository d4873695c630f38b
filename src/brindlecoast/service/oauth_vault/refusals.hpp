#pragma once
// The refusal codes of the OAuth vault, with the status each answers with; see
// core/refusals.hpp for what a refusal is and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::oauth_vault::refusals {

#define PELMORA_OAUTH_VAULT_REFUSALS(X) \
  X(credential_revision_conflict, 409) \
  X(upstream_oauth_auth_method_unsupported, 503) \
  X(upstream_oauth_client_secret_missing, 503) \
  X(upstream_oauth_enrollment_required, 503) \
  X(upstream_oauth_reauthentication_required, 503) \
  X(upstream_oauth_refresh_conflict, 409)

PELMORA_REFUSAL_TABLE(PELMORA_OAUTH_VAULT_REFUSALS)

#undef PELMORA_OAUTH_VAULT_REFUSALS

}  // namespace brindlecoast::service::oauth_vault::refusals
