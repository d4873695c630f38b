#pragma once
// SCIM user provisioning, a storage module ("scim"): one sealed document per
// user, unique per tenant by actor and by user name hash, each user one
// provisioned sign-in subject (service/identity.hpp) whose roles and active
// flag follow the user's.
//
// The stored document is {"userName", "externalId", "active", "roles" (one
// {"value"} per distinct role, ascending), and "displayName" when given},
// written compact and sealed with aad() of the row, so a row moved to another
// tenant or id, or given another revision without sealing again, no longer
// opens. A resource is that document's members followed by "schemas", "id"
// and "meta" {"resourceType", "created", "lastModified", "version"}.
//
// Every read and write is one tenant transaction that takes the tenant fence
// first: the writes of one tenant run one at a time, and a read sees all or
// nothing of any write. The sign-in issuer whose subjects are the users'
// externalIds is an argument of each call that needs it, never state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/sql/value.hpp"

namespace brindlecoast::service::storage::kernel {
class Kernel;
struct Module;
}  // namespace brindlecoast::service::storage::kernel

namespace brindlecoast::service::scim {

inline constexpr std::string_view USERS = "pelmora_scim_users";

inline constexpr std::string_view USER = "urn:ietf:params:scim:schemas:core:2.0:User";
inline constexpr std::string_view PATCH = "urn:ietf:params:scim:api:messages:2.0:PatchOp";
inline constexpr std::string_view LIST = "urn:ietf:params:scim:api:messages:2.0:ListResponse";
inline constexpr std::string_view ERROR = "urn:ietf:params:scim:api:messages:2.0:Error";

// The largest page a listing returns.
inline constexpr std::int64_t kMaxCount = 200;

// The module's name on a kernel.
inline constexpr std::string_view NAME = "scim";

// Adds pelmora_scim_users to `meta`.
void declare_tables(sql::MetaData& meta);

// The associated data of a sealed user row: ["scim.v1",tenant,id,revision],
// compact.
std::string aad(std::string_view tenant, std::string_view id, std::int64_t revision);

// Seconds since the epoch as ISO 8601 UTC, "YYYY-MM-DDTHH:MM:SS", then "." and
// six digits when the microseconds are not zero, then "Z"; the value is first
// rounded to the microsecond, half to even, a full second carried.
std::string stamp(double value);

// The weak entity tag W/"<revision>".
std::string etag(std::int64_t revision);

// Lower-case hex SHA-256 of the full case folding of `value`: one hash for
// every spelling of a user name that differs only in case.
std::string username_hash(std::string_view value);

// An equality filter: the attribute lower-cased ("username", "externalid" or
// "id") and the decoded value.
struct Filter {
  std::string attribute;
  std::string value;
};

// Reads `text` as `(userName|externalId|id) eq "<JSON string>"`, names and
// the operator in any ASCII case, one or more white-space characters around
// the operator, nothing before or after. Nothing when it does not have that
// form; core::InvalidValue when the quoted part is no JSON string of a text.
std::optional<Filter> read_filter(std::string_view text);

// The discovery documents, each a fresh copy.
core::Json service_provider_config();
core::Json resource_type();
core::Json user_schema();

class SCIM {
 public:
  // Keeps the kernel; touches no database.
  explicit SCIM(storage::kernel::Kernel& store) : store_(store) {}

  storage::kernel::Kernel& store() const noexcept { return store_; }

  // The resource of the tenant's user `identifier`; Denied "not_found" (404)
  // when there is none. Refusals of the fence and of opening pass through.
  core::Json get(std::string_view tenant, std::string_view identifier) const;

  // One page of the tenant's users, ordered by id in byte order, as a
  // ListResponse {"schemas", "totalResults", "startIndex", "itemsPerPage",
  // "Resources"}. `start` (1-based) and `count` must be integers, start at
  // least 1 and count 0 to 200 (else "invalid_pagination", 400, before the
  // store is touched); `filter` empty or read_filter()'s form (else
  // "invalidFilter", 400, after the fence). An externalId filter compares the
  // actor of `issuer`'s subject.
  core::Json list(std::string_view tenant, std::string_view issuer, std::string_view filter = {},
                  const core::Json& start = core::Json(1), const core::Json& count = core::Json(100)) const;

  // Creates (no `identifier`), replaces or deletes (`remove`) one user and
  // provisions its identity in the same transaction (operator "scim"); a
  // given `expected` must equal etag() of the stored revision
  // ("version_conflict", 412). Returns the written resource, nothing after a
  // delete. Refusals: "invalidValue", "not_found", "version_conflict",
  // "mutability", "uniqueness", and those of the fence, of opening and of
  // provisioning; every refusal leaves the user, the identity and the audit
  // log as they were.
  std::optional<core::Json> write(std::string_view tenant, std::string_view issuer, const core::Json& data,
                                  const std::optional<std::string>& identifier = std::nullopt,
                                  const std::optional<std::string>& expected = std::nullopt,
                                  bool remove = false) const;

 private:
  // The resource of one row; Denied "stored_content_unavailable" (503) when
  // its document does not open.
  core::Json read(std::string_view tenant, std::string_view id, std::int64_t revision, std::string_view ciphertext,
                  double created, double updated) const;
  core::Json read(const sql::Row& row) const;

  storage::kernel::Kernel& store_;
};

// The module's registration: its name, version 1, its table.
storage::kernel::Module module();

// One registration line of a composition: registers the module on `kernel`
// and keeps its object there.
void install(storage::kernel::Kernel& kernel);

// The object install() kept on `kernel`; RuntimeFailure when the
// composition did not register the module.
SCIM& of(const storage::kernel::Kernel& kernel);

}  // namespace brindlecoast::service::scim
