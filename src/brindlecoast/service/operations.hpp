#pragma once
// Operator maintenance: explicit maintenance and observability without
// prompt capture. Nothing in the service calls these; an operator runs them
// against an open store (the operator command line: rotate-key,
// erase-tenant, audit-export, audit-verify, backup), and the component
// action "statement" runs the statement reconciliation for its caller's
// tenant. Each call is synchronous and blocks on the database.

#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::storage {
class Store;
}  // namespace brindlecoast::service::storage

namespace brindlecoast::service::operations {

// ---- Storage key rotation ------------------------------------------------------

// Re-seals every sealed row of every tenant under `new_key` (padded URL-safe
// Base64 of 32 bytes) and rebuilds the memory term index under it, in one
// operator transaction that also records "encryption.rotated" (no tenant;
// details "key_fingerprint", "rows") and sets the store's key check to the
// new key (Kernel::record_key_check); only after the commit does `store`
// switch to the new key. Each table is read in batches in primary-key order,
// every row opened under the current key and sealed once under the new one
// with a fresh nonce. Returns {"rotated": {table: rows, ...} for the nine
// sealed tables in order, "restart_required": true,
// "old_backups_require_old_key": true}.
// Refusals, before anything is read, all InvalidValue: "Stop all gateway
// workers before key rotation" unless `maintenance`; "New storage key is not
// valid URL-safe Base64"; "Invalid key rotation" for another length or a
// store without a key. A row that does not open (Denied
// "stored_content_unavailable"), a note that is not UTF-8 and any database
// error roll the whole rotation back and leave the store on its old key.
core::Json rotate_key(storage::Store& store, std::string_view new_key, bool maintenance = false);

// ---- Tenant content erasure ---------------------------------------------------

// In one transaction of the tenant: locks and disables the tenant, deletes
// its rows of the eleven content tables (term index before the notes),
// records "content.erased" and counts its rows of those tables again.
// Returns the receipt {"schema": "pelmora.erasure.v1", "tenant", "deleted",
// "remaining", "tenant_disabled": true, "financial_records_retained": true,
// "backup_erasure": "apply deployment retention policy", "sha256"}, where
// "sha256" digests the canonical JSON of the rest. Keys, the request ledger,
// the audit trail, billing and payment rows stay. Refusals: InvalidValue
// "Quiesce tenant traffic before erasure" unless `maintenance`, before
// anything is read; Denied "unknown_tenant" (401); RuntimeFailure "content
// erasure verification failed" when a row is still counted. Any failure
// rolls everything back.
core::Json erase_tenant_content(storage::Store& store, std::string_view tenant, bool maintenance = false);

// ---- Audit chain export and verification ---------------------------------

// The hash that stands before the first event: 64 zeros.
inline constexpr std::string_view GENESIS = "0000000000000000000000000000000000000000000000000000000000000000";

// The audit rows (of `tenant` only when given: rows without a tenant are
// then left out) ordered by created and then id in byte order, read in one
// transaction and chained afterwards: {"schema": "pelmora.audit.v1",
// "events": [{id, tenant, action, details, created, previous_sha256,
// sha256}, ...], "root_sha256", "protection"}. An event's sha256 digests
// the canonical JSON of the event without it. Unchanged rows give an
// identical document.
core::Json audit_export(storage::Store& store, std::optional<std::string_view> tenant = std::nullopt);

// True when every event of the export document links to the one before it
// (GENESIS for the first) and hashes to its own sha256, and root_sha256 is
// the last hash. Otherwise InvalidValue at the first fault: "audit chain
// mismatch", "audit event changed", "audit root changed"; MissingKey for a
// missing "events", "root_sha256" or event "sha256"; WrongType for a
// document of another shape.
bool verify_audit(const core::Json& bundle);

// ---- Provider statement reconciliation -------------------------------------

// Sets each line of a provider's statement ({"schema":
// "pelmora.statement.v1", "currency": "USD", "rows": [{"request_id",
// "charged_microusd"}, ...]}) beside the cost metered for that request of
// `tenant`, exactly (charges of any size). Returns {"rows": [{"request_id",
// "statement_microusd", "metered_microusd", "difference_microusd",
// "state"}, ...], "unknown_not_zero": true, "reservations_released": false,
// "statement_sha256"}; writes nothing. Refusals: InvalidValue "Invalid
// statement schema/currency" before any read; InvalidValue "Invalid
// statement row" for a repeated id, a request id that is not a text, a
// charge that is not a whole number or is negative, a line that is not an
// object; MissingKey for a line without one of its members; Denied
// "unknown_tenant" (401) and "statement_request_not_found" (404).
core::Json reconcile_statement(storage::Store& store, std::string_view tenant, const core::Json& statement);

// ---- SQLite online backup --------------------------------------------------

// Copies the store's SQLite file, while the service may run, into a new file
// at `path` (missing parent folders made) that only its owner can read and
// write (0600), in one backup step under the store's lock, retrying a
// bounded time while another process holds a lock. Returns {"path" (the
// path with repeated separators and "." components collapsed), "sha256",
// "bytes"} of the finished file. Refusals, InvalidValue: "File SQLite only;
// use pg_dump/PITR for PostgreSQL" for PostgreSQL and an in-memory database,
// "Backup destination exists" when anything is at `path`; nothing is
// created then. The file system's and SQLite's failures pass through; a
// copy that fails leaves the created file in place.
core::Json backup_sqlite(storage::Store& store, const std::string& path);

}  // namespace brindlecoast::service::operations
