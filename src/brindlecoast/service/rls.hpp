#pragma once
// The dedicated PostgreSQL role under which tenant transactions run with
// row-level security: its name and its row policy's name. The installer that
// creates the role with its grants and policies runs on a store
// (storage/rls_install.hpp).

#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::rls {

// Returns `role` unchanged when it is a text of the form "pelmora_" followed
// by 1 to 48 lower-case ASCII letters, digits or underscores, so that it can
// be written into SQL as a double-quoted identifier without escaping. Throws
// InvalidValue("Tenant role must be a dedicated pelmora_* SQL identifier")
// otherwise, also for a value that is not a text.
const core::Json& role_name(const core::Json& role);

// The name of the row policy that the installer gives every tenant table for
// `role`: "pelmora_" and the first 16 lower-case hex digits of SHA-256(role).
// Readiness looks for it too.
std::string policy_name(std::string_view role);

// The operator step that row-level security for a tenant role is installed
// by, as readiness and the diagnostics name it when it is missing.
inline constexpr std::string_view INSTALL_STEP = "rls-install";

}  // namespace brindlecoast::service::rls
