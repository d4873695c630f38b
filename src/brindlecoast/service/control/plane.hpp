#pragma once
// The control plane's record store, a storage module ("control"): one
// table of versioned, sealed, expiring records per tenant, kind and key, and
// the primitives every record operation (here and in other subsystems'
// stores: the shared response cache, pilots, policy learning) stands on.
//
// A record's value is stored as its canonical JSON text (control::canonical),
// sealed by the kernel under the associated data canonical([tenant,
// kind, id, revision, expires]) as the row holds them: moving a ciphertext,
// or changing any of those columns, makes the record refuse to open.
//
// The primitives run inside the caller's tenant transaction, on its
// connection, after the caller took the tenant fence (Kernel::fence):
// that lock is what makes the revision check, the quota and the write one
// step. They open, commit and lock nothing themselves. A record is live while
// its `expires` lies strictly after the kernel's clock; expired records are
// invisible and are purged by the tenant's next write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/connection.hpp"
#include "brindlecoast/service/sql/schema.hpp"

namespace brindlecoast::service::storage::kernel {
class Kernel;
struct Module;
}  // namespace brindlecoast::service::storage::kernel

namespace brindlecoast::service::control {

inline constexpr std::string_view RECORDS = "pelmora_records";

// The module's name on a kernel.
inline constexpr std::string_view NAME = "control";

// The kinds a record may be written under; reads accept any kind.
inline constexpr std::string_view KINDS[] = {"project", "resource", "memory",         "catalog", "pilot",
                                             "policy",  "failure",  "response_cache", "route"};

// Limits of the record table.
inline constexpr std::int64_t kMaxRecordBytes = 4'000'000;     // one value's canonical text
inline constexpr std::int64_t kTenantRecordBytes = 64'000'000; // a tenant's records in all
inline constexpr std::int64_t kTenantRecords = 10'000;         // a tenant's records, and one listing
inline constexpr std::int64_t kDefaultRecordTtl = 2'592'000;   // 30 days
inline constexpr std::int64_t kMaxRecordTtl = 31'536'000;      // 365 days
inline constexpr std::int64_t kResourceTtl = 86'400;           // a resource's default lifetime
inline constexpr std::int64_t kRetrieveWindow = 65'536;        // bytes of one retrieve

// Adds pelmora_records to `meta`.
void declare_tables(sql::MetaData& meta);

// The key itself when it is a text obeying the record key rule
// (is_identifier), else Denied("invalid_identifier", 400).
std::string identifier(const core::Json& value);

// One row of pelmora_records.
struct RecordRow {
  std::string tenant;
  std::string kind;
  std::string id;
  std::int64_t revision = 0;
  std::string ciphertext;
  std::int64_t size = 0;
  double expires = 0;
};

class ControlPlane {
 public:
  // Keeps the kernel; touches no database.
  explicit ControlPlane(storage::kernel::Kernel& store) : store_(store) {}

  storage::kernel::Kernel& store() const noexcept { return store_; }

  // The live rows of the tenant and kind, by id ascending. Denied
  // ("record_limit", 429) when there are more than 10,000.
  std::vector<RecordRow> _rows(sql::Connection& c, std::string_view tenant, std::string_view kind) const;

  // The live row under (tenant, kind, key), or nothing; the key is checked
  // first (identifier()).
  std::optional<RecordRow> _row(sql::Connection& c, std::string_view tenant, std::string_view kind,
                                const core::Json& key) const;

  // The row's value, opened under the row's own associated data and read
  // back with the ordinary JSON reader. Denied("stored_content_unavailable",
  // 503) when it does not open.
  core::Json _open(const RecordRow& row) const;

  // {"id", "revision", "expires", "value"} of the live record; Denied
  // ("record_not_found", 404) without one.
  core::Json _get(sql::Connection& c, std::string_view tenant, std::string_view kind, const core::Json& key) const;

  // Writes the record and returns its view as _get would give it, the value
  // as given. `expected` names the live revision (0: none may be live);
  // `ttl` is the lifetime from now in seconds. Refusals, in order:
  // "invalid_identifier" 400, "invalid_record_kind" 400, "invalid_revision"
  // 400 (expected not an integer from 0 to 2,147,483,646), "invalid_ttl" 400
  // (1 to 31,536,000), "revision_conflict" 409, "record_size" 413 (canonical
  // text over 4,000,000 bytes), "tenant_record_quota" 429 (the tenant's
  // records would pass 64,000,000 bytes, or a new key 10,000 records). The
  // tenant's expired records are purged first, in the caller's transaction.
  // A value canonical() cannot write fails with its InvalidValue.
  core::Json _write(sql::Connection& c, std::string_view tenant, std::string_view kind, const core::Json& key,
                    const core::Json& value, const core::Json& expected,
                    const core::Json& ttl = core::Json(kDefaultRecordTtl));

  // Whether `actor` may read (or, with `write`, change) the record value
  // `value`. A value without a project (absent or not truthy) is its
  // "owner"'s alone; one with a project is open to the project's members,
  // by role: "owner" and "editor" read and write, "viewer" reads. Refused
  // as a missing record would be (Denied "record_not_found", 404), so a
  // refusal tells nothing about what exists; a project key that breaks the
  // record key rule is "invalid_identifier" (400).
  void _access(sql::Connection& c, std::string_view tenant, const core::Json& value, std::string_view actor,
               bool write = false) const;

  // ---- Projects (projects.cpp) -----------------------------------------------
  // Each operation below is one tenant transaction that takes the tenant
  // lock (durable::DurableState::_lock) before it reads anything.

  // Creates or replaces the project `key` with the member list `members`
  // (actor identifier, 64 lowercase hexadecimal digits, to "owner", "editor"
  // or "viewer"; 1 to 200 entries) and returns the written record's view.
  // Checked before the store: "invalid_members" (400), then
  // "acting_owner_required" (400) unless the actor lists itself as owner.
  // Then "project_owner_required" (403) when a live project exists and the
  // actor is no owner of it, and "project_in_use" (409) when no project is
  // live under the key but a live record of another owner is scoped to it:
  // an id whose project expired must not hand its former members' records
  // to whoever creates it next. The write's refusals follow.
  core::Json project(std::string_view tenant, std::string_view actor, const core::Json& key,
                     const core::Json& members, const core::Json& expected = core::Json(0));

  // ---- Resources and deletion (resources.cpp) --------------------------------

  // Creates or replaces the resource `key`: a text with its SHA-256, owned
  // by the actor that first stored it, scoped to `project` for its whole
  // life. Returns {"id", "revision", "expires", "sha256", "bytes"}. A change
  // of text deletes the memory entries derived from an older text, in the
  // same transaction. "invalid_resource" (400) for a text that is not one;
  // "record_not_found" (404) without write access to the stored or the new
  // value; "scope_change_requires_new_resource" (409) for another project;
  // then the write's refusals.
  core::Json resource(std::string_view tenant, std::string_view actor, const core::Json& key, const core::Json& text,
                      const core::Json& expected = core::Json(0), const core::Json& project = core::Json(),
                      const core::Json& source_revision = core::Json(),
                      const core::Json& ttl = core::Json(kResourceTtl));

  // The bytes `start` to `end` (clipped to the text) of the live revision
  // `revision` of the resource, base64-encoded: {"id", "revision", "sha256",
  // "total_bytes", "start", "end", "data_base64"}. Offsets count UTF-8 bytes
  // and may cut a character. "invalid_start" (400) unless 0 <= start <=
  // 4,000,000; "invalid_end" (400) unless start <= end <= min(4,000,000,
  // start + 65,536); "record_not_found" (404); "resource_revision_changed"
  // (409) when the live revision is another.
  core::Json retrieve(std::string_view tenant, std::string_view actor, const core::Json& key,
                      const core::Json& revision, const core::Json& start = core::Json(0),
                      const core::Json& end = core::Json(kRetrieveWindow)) const;

  // Deletes the live record `key` of a content kind ("resource", "memory",
  // "catalog", "failure") that the actor may write; a resource takes every
  // memory entry derived from it along. {"deleted": false} when nothing is
  // live under the key, else {"deleted": true, "derived_deleted": n}.
  // "invalid_deletion_kind" (400) before the store; "record_not_found"
  // (404) without write access.
  core::Json forget(std::string_view tenant, std::string_view actor, const core::Json& kind, const core::Json& key);

  // ---- Memory (memory.cpp) ----------------------------------------------------

  // Saves the memory entry `key`: a statement of at most 16,384 UTF-8 bytes
  // with at least one character that is not white space, a confidence from
  // 0 to 1 kept as given, an optional conflict label and an optional source
  // resource whose hash it pins. Returns the record view. Refusals in order:
  // "invalid_memory" (400), "invalid_identifier" (400, the conflict key),
  // the lock's, "memory_disabled" (403), "record_not_found" (404),
  // "scope_change_requires_new_memory" (409), "memory_source_scope_mismatch"
  // (403), then the write's.
  core::Json remember(std::string_view tenant, std::string_view actor, const core::Json& key, const core::Json& text,
                      const core::Json& expected = core::Json(0), const core::Json& project = core::Json(),
                      const core::Json& source = core::Json(), const core::Json& confidence = core::Json(1.0),
                      const core::Json& conflict_key = core::Json(),
                      const core::Json& ttl = core::Json(kDefaultRecordTtl));

  // The memory entries of one scope (a project, or with null the actor's
  // unscoped entries) that the actor may read and whose source still holds
  // the text they were taken from, ranked by BM25 against `query` among
  // those entries alone; at most `limit` hits, best first (higher score,
  // then higher confidence, then smaller key). "invalid_limit" (400) unless
  // 1 to 50; "invalid_query" (400) for a query that is no text or longer
  // than 4,000 characters; "memory_disabled" (403). Writes nothing.
  core::Json search(std::string_view tenant, std::string_view actor, const core::Json& query,
                    const core::Json& project = core::Json(), const core::Json& limit = core::Json(10)) const;

  // ---- Export and import (bundles.cpp) ---------------------------------------

  // The records of the tenant the actor may see, as one bundle:
  // {"schema": "pelmora.export.v1", "tenant", "actor", "records": [{"kind",
  // "id", "revision", "expires", "value"}...], "created"}. Projects only
  // where the actor is an owner; every other kind but the shared response
  // cache where the actor may read it.
  core::Json export_bundle(std::string_view tenant, std::string_view actor) const;

  // Checks, and unless `dry_run` writes, the records of an exported bundle
  // of this tenant and actor: projects, resources, catalogs and memories the
  // actor owns, none of which may exist, each as its kind's own operation
  // would accept it, each expiring within the coming year. Returns
  // {"dry_run", "bundle_sha256", "records": [{"kind", "id"}...], "applied"};
  // applying needs the checksum of the dry run back as `expected_sha256`.
  // All or nothing: any refusal writes no record. Refusals:
  // "invalid_import_scope" (400), "reviewed_import_checksum_required" (409),
  // "unsupported_import_record" (400, a malformed entry included),
  // "invalid_identifier" (400), "import_would_overwrite_record" (409),
  // "invalid_import_expiry" (400), "import_resource_checksum" (400),
  // "invalid_import_project" (400), "project_in_use" (409),
  // "record_not_found" (404), "import_memory_source_mismatch" (400), and the
  // write's.
  core::Json import_bundle(std::string_view tenant, std::string_view actor, const core::Json& bundle,
                           const core::Json& dry_run = core::Json(true),
                           const core::Json& expected_sha256 = core::Json());

 private:
  // Deletes the tenant's live memory entries derived from the resource
  // `source` (all of them, or with `keep` those not pinned to that hash);
  // the number deleted.
  std::int64_t drop_derived(sql::Connection& c, std::string_view tenant, std::string_view source,
                            const std::string* keep) const;

  // "project_in_use" (409) when a live resource, memory, catalog or policy
  // record of the tenant is scoped to the project `id` and owned by anyone
  // but `actor`.
  void unclaimed(sql::Connection& c, std::string_view tenant, std::string_view id, std::string_view actor) const;

 public:

 private:
  storage::kernel::Kernel& store_;
};

// Whether a record value's `project` member scopes it: absent, null, false,
// zero (in any numeric spelling: 0, 0.0, -0, 0e5), an empty text, an empty
// array and an empty object leave the record unscoped.
bool scoped(const core::Json* project) noexcept;

// The module's registration: its name, version 1, its table.
storage::kernel::Module module();

// One registration line of a composition: registers the module on `kernel`
// and keeps a record store over it there.
void install(storage::kernel::Kernel& kernel);

// The record store install() kept on `kernel`; RuntimeFailure when the
// composition did not register the module.
ControlPlane& of(const storage::kernel::Kernel& kernel);

}  // namespace brindlecoast::service::control
