#pragma once
// Google account binding. A Google identity is bound to Google's immutable
// subject, never to the address, which can be reused. A subject's first
// sign-in creates a tenant for it or adopts the legacy account its address
// derives (webauth::tenant_for_email), the latter only on proof: a session
// for that very account and address, or an operator's time-limited re-bind
// allowance. Every later sign-in goes straight to the bound tenant. All
// state is in the tenant store's database; an instance is immutable.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace pelmora_shell::google_accounts {

namespace core = brindlecoast::core;
namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;

// pelmora_google_subjects (subject_hash primary key, tenant unique) and
// pelmora_google_rebinds (tenant primary key, expires, operator).
const sql::Table& SUBJECTS();
const sql::Table& REBINDS();

// The storage module "google_accounts" (version 1: SUBJECTS() and
// REBINDS()), and its registration line for the account service's module
// list.
storage::kernel::Module module();
void install(storage::kernel::Kernel& kernel);

// The lifetime of a re-bind allowance: 7 days.
inline constexpr double REBIND_TTL = 604800;

// A sign-in the binding refuses: the code and the HTTP status to answer.
class Denied : public core::Error {
 public:
  Denied(const char* code, int status) : Error(code, code), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// What the caller brings as proof of a legacy account: its current web
// session, or the account a presented key belongs to with the address.
struct SessionClaims {
  std::optional<std::string> tenant;
  std::optional<std::string> email;
};

// SHA-256 over "google", a NUL and the subject, as 64 lower-case hex digits:
// the only form in which a subject is stored.
std::string subject_digest(std::string_view subject);
// "g-" and the first 32 hex digits of the digest.
std::string tenant_for_subject(std::string_view subject);
// The first 15 hex digits of the digest as a number (below 2^60).
std::int64_t lock_key(std::string_view subject);

class GoogleAccounts {
 public:
  // Attaches the google_accounts and signup_refs modules to the store
  // (Kernel::attach): the subject, re-bind and signup-reference tables are
  // made when missing, existing ones are left as they are and recorded at
  // version 1.
  // `clock`'s wall reading judges allowances and stamps signup references
  // and new tenants; the clock outlives the component.
  explicit GoogleAccounts(std::shared_ptr<storage::Store> store, const core::Clock& clock = core::system_clock());

  // The tenant record the sign-in belongs to, in one transaction; sign-ins
  // of one subject are serialised (a PostgreSQL advisory lock on the
  // subject's lock key; SQLite admits one writer anyway). Denied:
  // "account_disabled" 403, "legacy_account_link_required" 409,
  // "legacy_account_already_linked" 409; "unknown_tenant" (core::Refusal)
  // for a binding whose tenant is gone. Whatever fails, nothing of the call
  // stays. Blocking.
  storage::TenantRecord resolve(std::string_view subject, std::string_view email,
                                const std::optional<SessionClaims>& existing_session = std::nullopt,
                                std::optional<std::string_view> ref = std::nullopt) const;

  // Opens (or replaces) a re-bind allowance for REBIND_TTL and audits it;
  // returns {"tenant", "expires": whole seconds}. core::MissingKey carrying
  // the id for an unknown tenant; core::InvalidValue "already linked to a
  // Google account" for a bound one.
  core::JsonObject allow_rebind(std::string_view tenant, std::optional<std::string_view> operator_name) const;

  storage::Store& store() const noexcept { return *store_; }

 private:
  double now() const;

  std::shared_ptr<storage::Store> store_;
  const core::Clock& clock_;
};

}  // namespace pelmora_shell::google_accounts
