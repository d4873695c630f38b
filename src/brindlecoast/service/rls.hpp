#pragma once
// The dedicated PostgreSQL role under which tenant transactions run with
// row-level security: its name, and the installer that creates it with its
// grants and one row policy per tenant table.

#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::storage {
class Store;
}

namespace brindlecoast::service::rls {

// Returns `role` unchanged when it is a text of the form "pelmora_" followed
// by 1 to 48 lower-case ASCII letters, digits or underscores, so that it can
// be written into SQL as a double-quoted identifier without escaping. Throws
// InvalidValue("Tenant role must be a dedicated pelmora_* SQL identifier")
// otherwise, also for a value that is not a text.
const core::Json& role_name(const core::Json& role);

// The name of the row policy that install() gives every tenant table for
// `role`: "pelmora_" and the first 16 lower-case hex digits of SHA-256(role).
// Readiness looks for it too.
std::string policy_name(std::string_view role);

// The operator step that row-level security for a tenant role is installed
// by, as readiness and the diagnostics name it when it is missing.
inline constexpr std::string_view INSTALL_STEP = "rls-install";

// Installs row-level security for `role` on the store's PostgreSQL database,
// in one operator transaction under advisory lock 715429804 (so concurrent
// runs queue): creates the role NOLOGIN NOSUPERUSER NOBYPASSRLS when missing,
// makes the login role a member, grants usage of the current schema, and for
// every registered table with a tenant column (`id` of tenants, `tenant`
// elsewhere) grants SELECT, INSERT, UPDATE and DELETE, enables row-level
// security (not forced) and creates the policy "pelmora_" + the first 16 hex
// digits of SHA-256(role) unless it exists, for reads and writes alike:
//   <tenant column> = NULLIF(current_setting('pelmora.tenant', true), '')
// Safe to repeat. Returns {"role", "tables" (registry order),
// "operator_pool_bypasses_rls": true, "protection": "tenant transactions
// only"}. Refusals (InvalidValue): the role name's, "PostgreSQL required",
// "Existing tenant role has unsafe attributes" (a role that can log in, is a
// superuser or bypasses row-level security); any failure rolls everything
// back, the role included. Defined in pelmora_rls_install (rls/install.cpp).
core::JsonObject install(storage::Store& store, const core::Json& role);

}  // namespace brindlecoast::service::rls
