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

 private:
  storage::kernel::Kernel& store_;
};

// The module's registration: its name, version 1, its table.
storage::kernel::Module module();

// One registration line of a composition: registers the module on `kernel`
// and keeps a record store over it there.
void install(storage::kernel::Kernel& kernel);

// The record store install() kept on `kernel`; RuntimeFailure when the
// composition did not register the module.
ControlPlane& of(const storage::kernel::Kernel& kernel);

}  // namespace brindlecoast::service::control
