#pragma once
// The installer of row-level security for the dedicated tenant role
// (rls.hpp names the role and its policy): an operator step on a store.

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::rls {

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
// back, the role included.
core::JsonObject install(storage::Store& store, const core::Json& role);

}  // namespace brindlecoast::service::rls
