#pragma once
// Identity provisioning, a storage module ("identity"): per tenant, each
// provisioned actor with its roles and active flag, and the check of an
// actor's roles against the scope a route needs.

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/schema.hpp"

namespace brindlecoast::service::storage::kernel {
class Kernel;
struct Module;
}  // namespace brindlecoast::service::storage::kernel

namespace brindlecoast::service::identity {

inline constexpr std::string_view IDENTITIES = "pelmora_identities";

// The scopes each role grants; every stored role name is a key of it.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& ROLES();

// The actor id of one identity-provider subject: the lower-case hexadecimal
// SHA-256 of the digest JSON form of ["oidc", issuer, subject]. The tenant
// takes no part in it.
std::string subject_actor(std::string_view issuer, std::string_view subject);

// The module's name on a kernel.
inline constexpr std::string_view NAME = "identity";

// Adds pelmora_identities to `meta`.
void declare_tables(sql::MetaData& meta);

class Identity {
 public:
  // Keeps the kernel; touches no database.
  explicit Identity(storage::kernel::Kernel& store) : store_(store) {}

  storage::kernel::Kernel& store() const noexcept { return store_; }

  // Provisions the subject of `issuer` in `tenant` with `roles` and
  // `active`, when its stored revision (0 for none) equals `expected`.
  // Arguments are checked before anything is read, in order: `subject` a text
  // of 1 to 500 characters, `issuer` beginning "https://", `roles` a
  // non-empty array of role names of ROLES(), `active` a boolean, `expected`
  // an integer (not a boolean); the first that fails is Denied
  // "invalid_identity" (400). Then, in one tenant transaction (joining the
  // caller's, so a SCIM write and its identity commit together): the tenant
  // row locked ("unknown_tenant", 401, when missing), "identity_revision_conflict"
  // (409) unless the stored revision equals `expected`, the row written at
  // `expected` + 1 with each role once in ascending order, and the audit
  // event "identity.provisioned" {"actor": operator, "subject_actor",
  // "roles" as passed, "active", "revision"}. Returns {"actor", "revision",
  // "active", "roles" exactly as passed}.
  core::JsonObject provision(std::string_view tenant, std::string_view issuer, const core::Json& subject,
                             const core::Json& roles, const core::Json& active = core::Json(true),
                             const core::Json& expected = core::Json(0),
                             std::string_view operator_name = "provisioner") const;

  // Returns when `actor` may use `scope` in `tenant`. Without an identity
  // row: returns unless `required` (then Denied "identity_not_provisioned",
  // 403); with one: Denied "identity_role_denied", 403, unless the row is
  // active and one of its roles grants the scope. Reads in one tenant
  // transaction; never reads the tenant row.
  void check(std::string_view tenant, std::string_view actor, std::string_view scope, bool required = false) const;

 private:
  storage::kernel::Kernel& store_;
};

// The module's registration: its name, version 1, its table.
storage::kernel::Module module();

// One registration line of a composition: registers the module on `kernel`
// and keeps its object there.
void install(storage::kernel::Kernel& kernel);

// The object install() kept on `kernel`; RuntimeFailure when the
// composition did not register the module.
Identity& of(const storage::kernel::Kernel& kernel);

}  // namespace brindlecoast::service::identity
