#pragma once
// Names of the dedicated PostgreSQL role under which tenant transactions run
// with row-level security.

#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::rls {

// Returns `role` unchanged when it is a text of the form "pelmora_" followed
// by 1 to 48 lower-case ASCII letters, digits or underscores, so that it can
// be written into SQL as a double-quoted identifier without escaping. Throws
// InvalidValue("Tenant role must be a dedicated pelmora_* SQL identifier")
// otherwise, also for a value that is not a text.
const core::Json& role_name(const core::Json& role);

}  // namespace brindlecoast::service::rls
