#pragma once
// The refusal codes of the control plane's record store, with the status each
// answers with; see core/refusals.hpp for what a refusal is and the rules of a
// table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::control::refusals {

#define PELMORA_CONTROL_PLANE_REFUSALS(X) \
  X(acting_owner_required, 400) \
  X(import_memory_source_mismatch, 400) \
  X(import_resource_checksum, 400) \
  X(import_would_overwrite_record, 409) \
  X(invalid_deletion_kind, 400) \
  X(invalid_identifier, 400) \
  X(invalid_import_expiry, 400) \
  X(invalid_import_project, 400) \
  X(invalid_import_scope, 400) \
  X(invalid_limit, 400) \
  X(invalid_members, 400) \
  X(invalid_memory, 400) \
  X(invalid_query, 400) \
  X(invalid_record_kind, 400) \
  X(invalid_resource, 400) \
  X(invalid_revision, 400) \
  X(memory_source_scope_mismatch, 403) \
  X(project_in_use, 409) \
  X(project_owner_required, 403) \
  X(record_limit, 429) \
  X(record_not_found, 404) \
  X(record_size, 413) \
  X(resource_revision_changed, 409) \
  X(reviewed_import_checksum_required, 409) \
  X(revision_conflict, 409) \
  X(scope_change_requires_new_memory, 409) \
  X(scope_change_requires_new_resource, 409) \
  X(tenant_record_quota, 429) \
  X(unsupported_import_record, 400)

PELMORA_REFUSAL_TABLE(PELMORA_CONTROL_PLANE_REFUSALS)

#undef PELMORA_CONTROL_PLANE_REFUSALS

}  // namespace brindlecoast::service::control::refusals
