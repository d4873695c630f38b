#pragma once
// The refusal codes of tool catalogs and their discovery, with the status each
// answers with; see core/refusals.hpp for what a refusal is and the rules of a
// table.

#include "brindlecoast/core/refusals.hpp"

namespace brindlecoast::service::control::catalogs::refusals {

#define PELMORA_CONTROL_CATALOGS_REFUSALS(X) \
  X(catalog_scope_change, 409) \
  X(duplicate_tool_name, 400) \
  X(invalid_catalog, 400) \
  X(invalid_discovery, 400) \
  X(invalid_tool_schema, 400)

PELMORA_REFUSAL_TABLE(PELMORA_CONTROL_CATALOGS_REFUSALS)

#undef PELMORA_CONTROL_CATALOGS_REFUSALS

}  // namespace brindlecoast::service::control::catalogs::refusals
