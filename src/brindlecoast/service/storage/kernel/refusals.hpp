#pragma once
// The refusal codes of the storage kernel, with the status each answers with;
// see core/refusals.hpp for what a refusal is and the rules of a table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::storage::kernel::refusals {

#define PELMORA_STORAGE_KERNEL_REFUSALS(X) \
  X(encrypted_storage_not_configured, 503) \
  X(stored_content_unavailable, 503) \
  X(tenant_inactive, 403) \
  X(tenant_role_not_installed, 503)

PELMORA_REFUSAL_TABLE(PELMORA_STORAGE_KERNEL_REFUSALS)

#undef PELMORA_STORAGE_KERNEL_REFUSALS

}  // namespace brindlecoast::service::storage::kernel::refusals
