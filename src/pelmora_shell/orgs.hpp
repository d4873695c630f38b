#pragma once
// Organisations: shared accounts with ranked members, joined by e-mailed
// invitation and used by unattended jobs through service-account keys.
//
// An organisation is a tenant of the store like a person's account (its id
// "o-" + 16 lower-case hexadecimal digits), so metering and the usage view
// work for it unchanged; this module adds who may act for it. One row of
// pelmora_orgs per organisation and one row of pelmora_org_members per
// membership or invitation ("active", "invited", "removed"; nothing is ever
// deleted), the two tables of the storage module "orgs" in the store's
// database.
// A service account is a key of the store on the organisation's tenant,
// labelled "svc:" + its name.
//
// Reads run in read transactions of the store, one statement each.
// Every change and its audit row (tenant = the organisation) are written in
// one store transaction; refusals are raised before anything is written, so
// a refused call leaves no row and no audit record.
//
// Concurrency, beyond what the single statements give:
// - The last-owner rule holds under concurrent removals and demotions: the
//   organisation's active owner rows are locked (FOR UPDATE on PostgreSQL;
//   SQLite's write transactions are serialised from their start) before the
//   row to change is read and the owners are counted.
// - Acceptance changes the invitation only while it is still "invited" under
//   the token's digest, so a revocation or another acceptance committed in
//   between wins and the late one is refused.
// - A service-account name is checked and its key issued in one transaction
//   of the organisation under an advisory lock of the organisation, so two
//   creations of one name cannot both pass.
//
// Invitation tokens and keys are handed out once and never stored: the
// tables hold their SHA-256 digests only, and no audit row carries them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "pelmora_shell/orgs/refusals.hpp"

namespace pelmora_shell::orgs {

namespace core = brindlecoast::core;
namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;

// The tables pelmora_orgs and pelmora_org_members.
const sql::Table& ORGS();
const sql::Table& MEMBERS();

// The storage module "orgs" (version 1: ORGS() and MEMBERS()), and its
// registration line for the account service's module list.
storage::kernel::Module module();
void install(storage::kernel::Kernel& kernel);

// The roles from the highest down, and their ranks.
inline constexpr std::string_view ROLES[] = {"owner", "admin", "member"};
// 3, 2, 1 for the roles; 0 for any other text.
int rank(std::string_view role) noexcept;

inline constexpr double INVITE_TTL = 604800;
inline constexpr int MAX_ORGS_PER_PERSON = 5;
inline constexpr std::int64_t MAX_SEATS = 500;
inline constexpr std::string_view SVC_PREFIX = "svc:";
// The longest address the member table holds, in characters.
inline constexpr std::size_t MAX_EMAIL = 320;
// The scopes every service-account key gets.
inline constexpr std::string_view SERVICE_SCOPES[] = {"proxy", "tools", "usage", "feedback"};

// ---- Python's text rules -----------------------------------------------------------

// The text Python's str() gives a JSON value: a string as it is, null
// "None", booleans "True"/"False", numbers as repr() writes them ("nan",
// "inf" for the non-finite), and inside lists and objects repr()'s quoted
// strings.
std::string text_of(const core::Json& value);

// str(value or ""): the empty text for an absent value and every value that
// is empty in Python's sense (null, false, 0, 0.0, "", [], {}), text_of()
// otherwise.
std::string text_or_empty(const core::Json* value);

// An address normalised: str.strip() (Python's white space) and str.lower()
// (the full mapping).
std::string norm(std::string_view email);
std::string norm(const core::Json* email);

// True when a normalised address is one an invitation may be sent to: a
// full match of [^@\s]{1,64}@[^@\s]{1,250}\.[a-z]{2,24} with Python's \s
// (checked in one pass, no pattern engine), at most MAX_EMAIL characters in
// all and no surrogate.
bool invitable(std::string_view address) noexcept;

// A name: str(value or "").split() joined by single spaces, accepted when it
// is 1 to 80 code points of Python's \w, the space and . , & ' ( ) / @ : + -;
// otherwise the refusal `invalid` (400).
std::string name(const core::Json* value, const core::RefusalCode& invalid = refusals::invalid_name);

// ---- The organisation component ------------------------------------------------------

class Orgs {
 public:
  // Attaches the orgs module to the store (Kernel::attach): the two tables
  // are made when the database lacks them, existing ones are left as they
  // are and recorded at version 1. Every time this component writes into
  // its own tables or compares with is `clock`'s wall reading; the clock
  // outlives the component.
  explicit Orgs(std::shared_ptr<storage::Store> store, const core::Clock& clock = core::system_clock());

  storage::Store& store() const noexcept { return *store_; }
  double now() const { return clock_->wall(); }

  // ---- Reads ----
  // The role of the person's active membership, or nothing.
  std::optional<std::string> role(std::string_view org, std::string_view tenant) const;
  // The role, at least `at_least`; "not_a_member" (404), "forbidden" (403).
  std::string require(std::string_view org, std::string_view tenant, std::string_view at_least = "member") const;
  // The person's organisations, oldest first: {id, name, role, seats}.
  core::JsonArray for_person(std::string_view tenant) const;
  // The active members.
  std::int64_t seats(std::string_view org) const;
  // {id, name, created (whole seconds), seats}; "not_a_member" (404) when
  // there is no such organisation.
  core::JsonObject info(std::string_view org) const;
  // Members and invitations, oldest row first: {id, email, role, status
  // ("active", "invited" or "expired"), joined, created, you}.
  core::JsonArray members(std::string_view org, std::optional<std::string_view> viewer = std::nullopt) const;
  // The open invitations to the normalised address: {id, org, name, role}.
  core::JsonArray invites_for(std::string_view email) const;
  // Service accounts, newest first, revoked ones included: {id, name,
  // created, revoked}.
  core::JsonArray service_accounts(std::string_view org) const;

  // ---- Changes ----
  // A new organisation owned by `owner`; its info(). "invalid_name" (400),
  // "too_many_orgs" (409).
  core::JsonObject create(std::string_view owner, std::string_view email, const core::Json* name);
  // Invites the address with the role and returns the raw token.
  // "not_a_member", "forbidden", "invalid_email", "forbidden" (role),
  // "too_many_seats", "already_a_member", in that order.
  std::string invite(std::string_view org, std::string_view by, std::string_view email,
                     std::string_view role = "member");
  // Takes up the invitation of the token; the organisation's info().
  // "invite_invalid_or_expired" (404), "invite_for_another_email" (403).
  core::JsonObject accept(std::string_view token, std::string_view tenant, std::string_view email);
  // Takes up the open invitation of that id addressed to the e-mail, under a
  // fresh token; as accept().
  core::JsonObject accept_by_id(std::string_view invite_id, std::string_view tenant, std::string_view email);
  // "not_a_member", "no_such_member", "forbidden", "last_owner".
  void remove(std::string_view org, std::string_view by, std::string_view member_id);
  // "not_a_member", "forbidden", "invalid_role", "no_such_member",
  // "forbidden", "last_owner".
  void set_role(std::string_view org, std::string_view by, std::string_view member_id, std::string_view role);
  // {key (the raw key, shown once), service_account}. "not_a_member",
  // "forbidden", "invalid_service_account_name", "service_account_exists".
  core::JsonObject create_service_account(std::string_view org, std::string_view by, const core::Json* name);
  // Revokes the one service account whose key digest begins with exactly
  // these 16 characters. "not_a_member", "forbidden",
  // "no_such_service_account".
  void revoke_service_account(std::string_view org, std::string_view by, std::string_view sid);

 private:
  // One read of the store's, outside any tenant's transaction.
  template <typename Body>
  auto reads(Body&& body) const {
    return store_->read(std::nullopt, std::forward<Body>(body));
  }

  std::shared_ptr<storage::Store> store_;
  const core::Clock* clock_;
};

}  // namespace pelmora_shell::orgs
