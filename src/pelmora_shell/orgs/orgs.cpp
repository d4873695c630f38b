/*
 * Stores organisations, their members and invitations, and issues service keys on them. Calls made
 * on behalf of a member pass require() first; the change then runs in a store transaction together
 * with its audit row. A membership row moves from "invited" to "active" to "removed", and the
 * status conditions in the SQL decide which rows a call can see. invite() hands out a raw token
 * and stores its digest, and accept() finds the row again by hashing the token. remove() and
 * set_role() take turns on one advisory lock per organisation, and service-account creation uses
 * another. Names and addresses first go through text helpers that follow Python's rules, so that
 * stored and compared values have one form.
 */
#include "pelmora_shell/orgs.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "brindlecoast/service/config.hpp"
#include "pelmora_shell/orgs/refusals.hpp"

namespace pelmora_shell::orgs {

namespace {

using storage::Denied;

constexpr std::string_view NAME = "orgs";

const sql::Table orgs_table(
    "pelmora_orgs", {sql::Column("id", sql::Type::String, 100).primary_key(),
                     sql::Column("name", sql::Type::String, 100).not_null(),
                     sql::Column("created", sql::Type::Double).not_null(),
                     sql::Column("created_by", sql::Type::String, 100).not_null()});

// "tenant" is null while a row is an invitation. The founder's row from create() has no
// invite_hash, expires or invited_by. Removed rows stay in the table, so one address can have
// several rows in an organisation; for that reason (org, email) carries no unique key and the
// queries filter on status.
const sql::Table members_table(
    "pelmora_org_members", {sql::Column("id", sql::Type::String, 32).primary_key(),
                            sql::Column("org", sql::Type::String, 100).not_null().indexed(),
                            sql::Column("tenant", sql::Type::String, 100).indexed(),
                            sql::Column("email", sql::Type::String, 320).not_null(),
                            sql::Column("role", sql::Type::String, 16).not_null(),
                            sql::Column("status", sql::Type::String, 16).not_null(),
                            sql::Column("invite_hash", sql::Type::String, 64).indexed(),
                            sql::Column("expires", sql::Type::Double),
                            sql::Column("invited_by", sql::Type::String, 100),
                            sql::Column("created", sql::Type::Double).not_null()});

// Counted in code points by name(), with the single spaces it puts between words included.
constexpr std::size_t NAME_LIMIT = 80;
// Length of a service account's public id, the start of its key digest. The SQL in
// revoke_service_account() writes the same 16 as a literal, so the two must change together.
constexpr std::size_t KEY_ID_LENGTH = 16;
// Tell the organisation's advisory locks from each other and from every
// other advisory lock of the database (the kernel's, the sign-in's).
constexpr std::string_view SERVICE_LOCK_LABEL = "pelmora-org-service-accounts:";
// Processes sharing a database must agree on these label texts: the lock key is made from them,
// and a different text gives a lock that excludes nobody else's. Separate labels let a membership
// change and a key creation in one organisation run side by side.
constexpr std::string_view MEMBERS_LOCK_LABEL = "pelmora-org-members:";

// Cuts the fraction towards zero: 1700000000.9 becomes 1700000000.
std::int64_t whole_seconds(const sql::Value& value) {
  return static_cast<std::int64_t>(std::trunc(value.as_double()));
}

// Each byte gives two digits, so random_hex(8) is 16 characters long.
std::string random_hex(std::size_t bytes) { return core::hex_lower(core::random_bytes(bytes)); }

// 24 random bytes as 32 URL-safe characters.
std::string fresh_token() { return core::base64url_encode(core::random_bytes(24), false); }

// JSON has no notation for these three values, so they are written here before dumps() could meet
// them; integers and finite doubles go on to dumps().
std::string python_number(const core::Json& value) {
  if (value.kind() == core::Json::Kind::Double) {
    const double x = value.as_double();
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  }
  return core::dumps(value);
}

// `nested` decides whether strings are quoted, and is true for everything inside a list or object.
// The text "a" alone gives a, while ["a", null, true] gives ['a', None, True]. The function calls
// itself once per level, so its stack use grows with the nesting of the value.
std::string python_text(const core::Json& value, bool nested) {
  switch (value.kind()) {
    case core::Json::Kind::Null:
      return "None";
    case core::Json::Kind::Bool:
      return value.as_bool() ? "True" : "False";
    case core::Json::Kind::String:
      return nested ? core::pyrepr::quote(value.as_string()) : value.as_string();
    case core::Json::Kind::Array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += python_text(item, true);
      }
      return out + "]";
    }
    case core::Json::Kind::Object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += core::pyrepr::quote(key) + ": " + python_text(item, true);
      }
      return out + "}";
    }
    // The kinds left over here are the numbers.
    default:
      return python_number(value);
  }
}

bool name_character(char32_t cp) noexcept {
  if (core::pychars::is_word(cp)) return true;
  switch (cp) {
    case ' ': case '.': case ',': case '&': case '\'': case '(': case ')':
    case '/': case '@': case ':': case '+': case '-':
      return true;
    default:
      return false;
  }
}

// [^@\s]{min,max} over a whole piece, counted in code points.
bool plain_run(std::string_view piece, std::size_t min, std::size_t max) noexcept {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < piece.size()) {
    // next() moves `at` past the code point it returns, which is what ends the loop. An "é" of two
    // bytes therefore counts once.
    const char32_t cp = core::text::next(piece, at);
    if (cp == '@' || core::pychars::is_space(cp) || core::text::is_surrogate(cp)) return false;
    // Stops at the first code point beyond the limit, so an overlong piece is not read to its end.
    if (++count > max) return false;
  }
  return count >= min;
}

// Holds the organisation's lock of that kind until the transaction ends.
void lock_organisation(sql::Connection& c, std::string_view label, std::string_view org) {
  // Must run inside the transaction that makes the change: a lock taken in an earlier one would
  // already be released when the change is written.
  storage::kernel::Kernel::lock(c, storage::kernel::Kernel::lock_key(std::string(label) + std::string(org)));
}

// The number of active owners, their rows locked until the transaction
// ends. Membership changes take the organisation's lock first: row locks
// alone could deadlock, since a locking read keeps the lock of a row that it
// skips as changed meanwhile, and another change then meets that row as its
// target.
std::size_t lock_owners(sql::Connection& c, std::string_view org) {
  lock_organisation(c, MEMBERS_LOCK_LABEL, org);
  // The rows themselves are selected and counted here, because PostgreSQL does not accept FOR
  // UPDATE together with an aggregate such as COUNT(*). ORDER BY id makes concurrent callers meet
  // the rows in the same order.
  const std::string statement =
      "SELECT id FROM pelmora_org_members WHERE org = :org AND role = 'owner' AND status = 'active' ORDER BY id" +
      std::string(c.for_update());
  return c.execute(statement, {{"org", org}}).rows.size();
}

// One membership or invitation as member_row() read it; `tenant` is empty for an invitation nobody
// has accepted.
struct MemberRow {
  std::string id;
  std::optional<std::string> tenant;
  std::string email;
  std::string role;
  std::string status;
};

// Reads the row a change is aimed at and, where for_update() adds a lock clause, keeps it locked
// until the transaction ends. The organisation is part of the condition, so an id belonging to
// another organisation reads as absent. With `active_only` false, open invitations are found too,
// which is how remove() can withdraw one.
std::optional<MemberRow> member_row(sql::Connection& c, std::string_view org, std::string_view id,
                                    bool active_only) {
  const std::string statement =
      std::string("SELECT id, tenant, email, role, status FROM pelmora_org_members WHERE id = :id AND org = :org AND ") +
      (active_only ? "status = 'active'" : "status <> 'removed'") + std::string(c.for_update());
  auto found = c.execute(statement, {{"id", id}, {"org", org}});
  const sql::Row* row = found.first();
  if (row == nullptr) return std::nullopt;
  return MemberRow{row->at(0).as_text(), row->at(1).opt_text(), row->at(2).as_text(), row->at(3).as_text(),
                   row->at(4).as_text()};
}

// The service-account records of `org` on `c`, newest first.
core::JsonArray accounts_on(sql::Connection& c, std::string_view org) {
  // The 4 in substr is the length of "svc:", so a longer or shorter SVC_PREFIX needs this number
  // changed here and in revoke_service_account().
  auto found = c.execute(
      "SELECT digest, label, created, revoked FROM api_keys WHERE tenant = :org AND substr(label, 1, 4) = :prefix "
      "ORDER BY created DESC",
      {{"org", org}, {"prefix", SVC_PREFIX}});
  core::JsonArray accounts;
  for (const sql::Row& row : found.rows) {
    const std::string& label = row.at(1).as_text();
    // Makes sure the prefix is there before substr(SVC_PREFIX.size()) below cuts it off.
    if (!label.starts_with(SVC_PREFIX)) continue;
    accounts.push_back(core::Json(core::JsonObject{{"id", row.at(0).as_text().substr(0, KEY_ID_LENGTH)},
                                                   {"name", label.substr(SVC_PREFIX.size())},
                                                   {"created", whole_seconds(row.at(2))},
                                                   {"revoked", row.at(3).as_bool()}}));
  }
  return accounts;
}


}  // namespace

const sql::Table& ORGS() { return orgs_table; }
const sql::Table& MEMBERS() { return members_table; }

storage::kernel::Module module() {
  return storage::kernel::Module{std::string(NAME), 1,
                                 [](sql::MetaData& meta) {
                                   meta.add(orgs_table);
                                   meta.add(members_table);
                                 },
                                 {}};
}

void install(storage::kernel::Kernel& kernel) { kernel.add(module()); }

// Callers compare these numbers, so a higher role must keep a higher one. The 0 for unknown text
// doubles as the validity test in invite() and set_role().
int rank(std::string_view role) noexcept {
  if (role == "owner") return 3;
  if (role == "admin") return 2;
  if (role == "member") return 1;
  return 0;
}

// ---- Python's text rules -----------------------------------------------------------

std::string text_of(const core::Json& value) { return python_text(value, false); }

// truthy() takes the pointer itself, so an absent value ends as "" and is not dereferenced. The
// number 0 gives "" as well, while 5 gives "5".
std::string text_or_empty(const core::Json* value) {
  return core::truthy(value) ? text_of(*value) : std::string();
}

std::string norm(std::string_view email) { return core::unicode::lower(core::pychars::strip(email)); }

std::string norm(const core::Json* email) { return norm(text_or_empty(email)); }

bool invitable(std::string_view address) noexcept {
  // The limits of the parts add up to 64 + 1 + 250 + 1 + 24 = 340 characters, so this check
  // refuses addresses that each part alone would accept.
  if (core::text::length(address) > MAX_EMAIL) return false;
  // Splits at the first "@". A second one ends up in the domain, where either the letter check or
  // plain_run() refuses it.
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  // The top-level label is letters only, so the dot before it is the
  // domain's last; what precedes that dot may hold further dots.
  const std::size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view top = domain.substr(dot + 1);
  // Bytes can stand for characters here, since the loop below accepts nothing but a to z.
  if (top.size() < 2 || top.size() > 24) return false;
  for (const char c : top) {
    if (c < 'a' || c > 'z') return false;
  }
  return plain_run(local, 1, 64) && plain_run(domain.substr(0, dot), 1, 250);
}

// Normalises and checks in one pass. White space is only remembered in `gap`, and a single space
// is written once another character follows, so leading and trailing space vanish: "  Ann \t Lee "
// becomes "Ann Lee", with a count of 7. Values other than strings go through Python's text first,
// so the number 42 is accepted as "42" but a list fails on its "[".
std::string name(const core::Json* value, const core::RefusalCode& invalid) {
  const std::string text = text_or_empty(value);
  std::string joined;
  std::size_t count = 0;
  std::size_t at = 0;
  bool gap = false;
  while (at < text.size()) {
    const std::size_t start = at;
    const char32_t cp = core::text::next(text, at);
    if (core::pychars::is_space(cp)) {
      gap = true;
      continue;
    }
    if (gap && !joined.empty()) {
      // The inserted space counts towards the limit. With 79 characters so far it makes 80, and
      // the character after it makes 81 and is refused.
      joined.push_back(' ');
      ++count;
    }
    gap = false;
    // Refusing at the first bad or surplus character keeps the work bounded by the limit for
    // overlong names, apart from runs of white space.
    if (!name_character(cp) || ++count > NAME_LIMIT) throw Denied(invalid);
    // Copies the bytes of the code point as they stood in the input, from `start` to where next()
    // left `at`.
    joined.append(text, start, at - start);
  }
  // Reached with nothing joined when the value was absent, empty or white space alone.
  if (joined.empty() || count > NAME_LIMIT) throw Denied(invalid);
  return joined;
}

// ---- Orgs --------------------------------------------------------------------------

Orgs::Orgs(std::shared_ptr<storage::Store> store, const core::Clock& clock)
    : store_(std::move(store)),
      clock_(&clock) {
  // Runs after the members are set because it goes through store_, which must not be null.
  store_->attach(module());
}

std::optional<std::string> Orgs::role(std::string_view org, std::string_view tenant) const {
  const sql::Result found = reads([&](sql::Connection& c) {
    return c.execute(
        "SELECT role FROM pelmora_org_members WHERE org = :org AND tenant = :tenant AND status = 'active'",
        {{"org", org}, {"tenant", tenant}});
  });
  const sql::Row* row = found.first();
  if (row == nullptr) return std::nullopt;
  return row->at(0).as_text();
}

// An organisation that does not exist and one the person is not active in give the same refusal.
// `at_least` should be one of ROLES: any other text ranks 0, which every active member reaches.
std::string Orgs::require(std::string_view org, std::string_view tenant, std::string_view at_least) const {
  std::optional<std::string> held = role(org, tenant);
  if (!held) throw Denied(refusals::not_a_member);
  if (rank(*held) < rank(at_least)) throw Denied(refusals::forbidden);
  return *held;
}

core::JsonArray Orgs::for_person(std::string_view tenant) const {
  // The seat counts come with the list, one statement in all.
  const sql::Result found = reads([&](sql::Connection& c) {
    // `m` is the person's own membership and picks the organisations and the role; the subquery's
    // `s` ranges over everybody's active rows and gives the seats. Counting through `m` would give
    // the person's rows alone.
    return c.execute(
        "SELECT o.id, o.name, m.role, (SELECT COUNT(*) FROM pelmora_org_members s WHERE s.org = o.id AND "
        "s.status = 'active') FROM pelmora_orgs o JOIN pelmora_org_members m ON m.org = o.id "
        "WHERE m.tenant = :tenant AND m.status = 'active' ORDER BY o.created",
        {{"tenant", tenant}});
  });
  core::JsonArray list;
  for (const sql::Row& row : found.rows) {
    list.push_back(core::Json(core::JsonObject{{"id", row.at(0).as_text()},
                                               {"name", row.at(1).as_text()},
                                               {"role", row.at(2).as_text()},
                                               {"seats", row.at(3).as_int()}}));
  }
  return list;
}

// Open invitations take no seat until they are accepted.
std::int64_t Orgs::seats(std::string_view org) const {
  return reads([&](sql::Connection& c) {
    return c.execute("SELECT COUNT(*) FROM pelmora_org_members WHERE org = :org AND status = 'active'",
                     {{"org", org}})
        .scalar()
        .as_int();
  });
}

core::JsonObject Orgs::info(std::string_view org) const {
  const sql::Result found = reads([&](sql::Connection& c) {
    return c.execute(
        "SELECT o.id, o.name, o.created, (SELECT COUNT(*) FROM pelmora_org_members s WHERE s.org = o.id AND "
        "s.status = 'active') FROM pelmora_orgs o WHERE o.id = :org",
        {{"org", org}});
  });
  const sql::Row* row = found.first();
  if (row == nullptr) throw Denied(refusals::not_a_member);
  return core::JsonObject{{"id", row->at(0).as_text()},
                          {"name", row->at(1).as_text()},
                          {"created", whole_seconds(row->at(2))},
                          {"seats", row->at(3).as_int()}};
}

core::JsonArray Orgs::members(std::string_view org, std::optional<std::string_view> viewer) const {
  const sql::Result found = reads([&](sql::Connection& c) {
    return c.execute(
        "SELECT id, tenant, email, role, status, expires, created FROM pelmora_org_members "
        "WHERE org = :org AND status <> 'removed' ORDER BY created",
        {{"org", org}});
  });
  const double now = clock_->wall();
  // An empty viewer is treated like none, so no row is marked "you" for it.
  const bool viewing = viewer && !viewer->empty();
  core::JsonArray list;
  for (const sql::Row& row : found.rows) {
    const std::string& status = row.at(4).as_text();
    // A missing expiry reads as 0, which lies before any present time. Active rows have it
    // cleared, and it is the test for "invited" below that keeps them from showing as expired.
    const double expires = row.at(5).opt_double().value_or(0);
    const std::optional<std::string> tenant = row.at(1).opt_text();
    list.push_back(core::Json(core::JsonObject{
        {"id", row.at(0).as_text()},
        {"email", row.at(2).as_text()},
        {"role", row.at(3).as_text()},
        {"status", status == "invited" && expires < now ? std::string("expired") : status},
        {"joined", status == "active"},
        {"created", whole_seconds(row.at(6))},
        {"you", viewing && tenant && *tenant == *viewer}}));
  }
  return list;
}

core::JsonArray Orgs::invites_for(std::string_view email) const {
  const double now = clock_->wall();
  const sql::Result found = reads([&](sql::Connection& c) {
    // An invitation without an expiry is left out as well, since in SQL a comparison with NULL is
    // not true.
    return c.execute(
        "SELECT m.id, o.id, o.name, m.role FROM pelmora_org_members m JOIN pelmora_orgs o ON o.id = m.org "
        "WHERE m.email = :email AND m.status = 'invited' AND m.expires > :now",
        {{"email", norm(email)}, {"now", now}});
  });
  core::JsonArray list;
  for (const sql::Row& row : found.rows) {
    list.push_back(core::Json(core::JsonObject{{"id", row.at(0).as_text()},
                                               {"org", row.at(1).as_text()},
                                               {"name", row.at(2).as_text()},
                                               {"role", row.at(3).as_text()}}));
  }
  return list;
}

core::JsonArray Orgs::service_accounts(std::string_view org) const {
  return reads([&](sql::Connection& c) { return accounts_on(c, org); });
}

// ---- Changes -----------------------------------------------------------------------

core::JsonObject Orgs::create(std::string_view owner, std::string_view email, const core::Json* value) {
  const std::string display = name(value);
  // Organisations where the person is an admin or a member do not count; with four owned and ten
  // merely joined, a fifth can still be created.
  std::size_t owned = 0;
  for (const core::Json& entry : for_person(owner)) {
    if (entry.as_object().at("role").as_string() == "owner") ++owned;
  }
  if (owned >= static_cast<std::size_t>(MAX_ORGS_PER_PERSON)) throw Denied(refusals::too_many_orgs);
  const std::string org = "o-" + random_hex(8);
  const double now = clock_->wall();
  const std::string policy = storage::json_text(core::Json(brindlecoast::service::config::policy(core::Json())));
  store_->tx([&](sql::Connection& c) {
    // The tenant row and the organisation row share one id, which is what lets the store treat the
    // organisation as an account, with keys and audit rows of its own.
    c.execute(
        "INSERT INTO tenants (id, policy, enabled, subscription, created) "
        "VALUES (:id, :policy, :enabled, 'incomplete', :created)",
        {{"id", org}, {"policy", policy}, {"enabled", true}, {"created", now}});
    c.execute("INSERT INTO pelmora_orgs (id, name, created, created_by) VALUES (:id, :name, :created, :by)",
              {{"id", org}, {"name", display}, {"created", now}, {"by", owner}});
    // The founder becomes an active owner in the same transaction. Without this row nobody would
    // pass require(), and the organisation could not be managed or joined.
    c.execute(
        "INSERT INTO pelmora_org_members (id, org, tenant, email, role, status, created) "
        "VALUES (:id, :org, :tenant, :email, 'owner', 'active', :created)",
        {{"id", random_hex(8)}, {"org", org}, {"tenant", owner}, {"email", norm(email)}, {"created", now}});
    store_->audit(c, org, "org.created", core::JsonObject{{"by", owner}, {"name", display}});
  });
  // Comes after the commit because info() opens a read of its own, which finds the new rows only
  // once they are committed.
  return info(org);
}

std::string Orgs::invite(std::string_view org, std::string_view by, std::string_view email, std::string_view role) {
  const std::string actor = require(org, by, "admin");
  const std::string address = norm(email);
  if (!invitable(address)) throw Denied(refusals::invalid_email);
  // Refuses unknown roles and roles above the inviter's own. An admin (2) may invite an admin or a
  // member, but not an owner (3); an owner may invite all three.
  if (rank(role) == 0 || (role == "owner" && actor != "owner") || rank(role) > rank(actor)) {
    throw Denied(refusals::forbidden);
  }
  // With 499 active members the invitation still goes out; with 500 it is refused.
  if (seats(org) >= MAX_SEATS) throw Denied(refusals::too_many_seats);
  const std::string token = fresh_token();
  const std::string digest = core::sha256_hex(token);
  const double now = clock_->wall();
  store_->tx(org, [&](sql::Connection& c) {
    auto found = c.execute(
        "SELECT id, status FROM pelmora_org_members WHERE org = :org AND email = :email AND status <> 'removed'",
        {{"org", org}, {"email", address}});
    if (const sql::Row* row = found.first()) {
      if (row->at(1).as_text() == "active") throw Denied(refusals::already_a_member);
      // Inviting an address again renews its open row instead of adding a second one. The new
      // digest makes the earlier token useless, while the id and creation time stay, so the row
      // keeps its place in members().
      c.execute(
          "UPDATE pelmora_org_members SET role = :role, invite_hash = :digest, expires = :expires, invited_by = :by "
          "WHERE id = :id",
          {{"role", role}, {"digest", digest}, {"expires", now + INVITE_TTL}, {"by", by},
           {"id", row->at(0).as_text()}});
    } else {
      c.execute(
          "INSERT INTO pelmora_org_members (id, org, email, role, status, invite_hash, expires, invited_by, created) "
          "VALUES (:id, :org, :email, :role, 'invited', :digest, :expires, :by, :created)",
          {{"id", random_hex(8)}, {"org", org}, {"email", address}, {"role", role}, {"digest", digest},
           {"expires", now + INVITE_TTL}, {"by", by}, {"created", now}});
    }
    store_->audit(c, org, "org.invited", core::JsonObject{{"by", by}, {"email", address}, {"role", role}});
  });
  // The token leaves only after the transaction has committed, so the caller holds one that
  // accept() can find.
  return token;
}

core::JsonObject Orgs::accept(std::string_view token, std::string_view tenant, std::string_view email) {
  const std::string digest = core::sha256_hex(token);
  std::string id;
  std::string org;
  std::string invited;
  {
    const sql::Result found = reads([&](sql::Connection& c) {
      return c.execute(
          "SELECT id, org, email, expires FROM pelmora_org_members WHERE invite_hash = :digest AND "
          "status = 'invited'",
          {{"digest", digest}});
    });
    const sql::Row* row = found.first();
    // Unknown, used, withdrawn and expired tokens all get this one refusal. An invitation without
    // an expiry reads as 0 and counts as expired.
    if (row == nullptr || row->at(3).opt_double().value_or(0) < clock_->wall()) {
      throw Denied(refusals::invite_invalid_or_expired);
    }
    id = row->at(0).as_text();
    org = row->at(1).as_text();
    invited = row->at(2).as_text();
  }
  // `invited` was normalised when it was stored, so only the caller's address needs it here.
  if (norm(email) != invited) throw Denied(refusals::invite_for_another_email);
  store_->tx(org, [&](sql::Connection& c) {
    // Someone may already be active here under another address. The invitation is then closed as
    // "removed" and the existing membership keeps its role; a second active row would count the
    // person twice as a seat.
    const bool member = !c.execute(
                              "SELECT id FROM pelmora_org_members WHERE org = :org AND tenant = :tenant AND "
                              "status = 'active'",
                              {{"org", org}, {"tenant", tenant}})
                             .empty();
    // Only the invitation as it was read: still open under this token. A
    // revocation, a renewal or another acceptance committed meanwhile leaves
    // nothing to change, and this acceptance is refused.
    const sql::Result changed =
        member ? c.execute(
                     "UPDATE pelmora_org_members SET status = 'removed', invite_hash = NULL "
                     "WHERE id = :id AND status = 'invited' AND invite_hash = :digest",
                     {{"id", id}, {"digest", digest}})
               : c.execute(
                     "UPDATE pelmora_org_members SET status = 'active', tenant = :tenant, invite_hash = NULL, "
                     "expires = NULL WHERE id = :id AND status = 'invited' AND invite_hash = :digest",
                     {{"tenant", tenant}, {"id", id}, {"digest", digest}});
    // Throwing inside the transaction body ends it without a commit, so no audit row claims a join
    // that did not happen.
    if (changed.affected == 0) throw Denied(refusals::invite_invalid_or_expired);
    store_->audit(c, org, "org.joined", core::JsonObject{{"tenant", tenant}, {"email", invited}});
  });
  return info(org);
}

core::JsonObject Orgs::accept_by_id(std::string_view invite_id, std::string_view tenant, std::string_view email) {
  const double now = clock_->wall();
  std::string org;
  {
    const sql::Result found = reads([&](sql::Connection& c) {
      // The address is part of the condition, so an id that belongs to someone else's invitation
      // is refused just like an unknown one.
      return c.execute(
          "SELECT org FROM pelmora_org_members WHERE id = :id AND status = 'invited' AND email = :email AND "
          "expires > :now",
          {{"id", invite_id}, {"email", norm(email)}, {"now", now}});
    });
    const sql::Row* row = found.first();
    if (row == nullptr) throw Denied(refusals::invite_invalid_or_expired);
    org = row->at(0).as_text();
  }
  // The mailed token cannot be recovered from its digest, so a new one is made to pass through
  // accept(). From then on the mailed token no longer opens the invitation.
  const std::string token = fresh_token();
  // This has to commit before accept() is called, because accept() looks the digest up in a
  // separate read.
  store_->tx(org, [&](sql::Connection& c) {
    // An invitation taken up or withdrawn meanwhile keeps its state; the
    // acceptance below then finds nothing under the fresh token.
    c.execute("UPDATE pelmora_org_members SET invite_hash = :digest WHERE id = :id AND status = 'invited'",
              {{"digest", core::sha256_hex(token)}, {"id", invite_id}});
  });
  return accept(token, tenant, email);
}

void Orgs::remove(std::string_view org, std::string_view by, std::string_view member_id) {
  // The default "member" is enough here, since every member may leave; the rank needed to remove
  // somebody else is checked below, once the row is known.
  const std::string actor = require(org, by);
  store_->tx(org, [&](sql::Connection& c) {
    // Must come before member_row(): the lock makes competing removals and demotions wait, so the
    // row and the owner count read after it stay valid until the commit.
    const std::size_t owners = lock_owners(c, org);
    const std::optional<MemberRow> row = member_row(c, org, member_id, false);
    if (!row) throw Denied(refusals::no_such_member);
    // An invitation has no tenant and so never counts as leaving; withdrawing one takes at least
    // an admin.
    const bool leaving = row->tenant && *row->tenant == by;
    // An admin (2) may remove admins and members but not an owner (3). A plain member can remove
    // only their own row.
    if (!leaving && (rank(actor) < rank("admin") || rank(row->role) > rank(actor))) {
      throw Denied(refusals::forbidden);
    }
    // Applies to an owner who leaves as well. An open invitation to the owner role is not "active"
    // and was not counted in `owners`, so it can be withdrawn even with a single owner.
    if (row->role == "owner" && row->status == "active" && owners <= 1) throw Denied(refusals::last_owner);
    // Clearing the digest makes the token of a withdrawn invitation useless.
    c.execute("UPDATE pelmora_org_members SET status = 'removed', invite_hash = NULL WHERE id = :id",
              {{"id", row->id}});
    store_->audit(c, org, "org.removed", core::JsonObject{{"by", by}, {"email", row->email}});
  });
}

void Orgs::set_role(std::string_view org, std::string_view by, std::string_view member_id, std::string_view role) {
  const std::string actor = require(org, by, "admin");
  if (rank(role) == 0) throw Denied(refusals::invalid_role);
  store_->tx(org, [&](sql::Connection& c) {
    const std::size_t owners = lock_owners(c, org);
    // Only active rows qualify. The role of an open invitation is changed by inviting the address
    // again.
    const std::optional<MemberRow> row = member_row(c, org, member_id, true);
    if (!row) throw Denied(refusals::no_such_member);
    // Touching the admin or owner rank, as the old role or the new one, takes an owner. What
    // remains for an admin is setting a member to "member".
    if (actor != "owner" && (rank(role) >= rank("admin") || rank(row->role) >= rank("admin"))) {
      throw Denied(refusals::forbidden);
    }
    // Setting an owner to "owner" again passes, since the number of owners stays the same.
    if (row->role == "owner" && role != "owner" && owners <= 1) throw Denied(refusals::last_owner);
    c.execute("UPDATE pelmora_org_members SET role = :role WHERE id = :id", {{"role", role}, {"id", row->id}});
    store_->audit(c, org, "org.role", core::JsonObject{{"by", by}, {"email", row->email}, {"role", role}});
  });
}

core::JsonObject Orgs::create_service_account(std::string_view org, std::string_view by, const core::Json* value) {
  require(org, by, "admin");
  const std::string display = name(value, refusals::invalid_service_account_name);
  const std::string label = std::string(SVC_PREFIX) + display;
  core::JsonArray scopes;
  for (const std::string_view scope : SERVICE_SCOPES) scopes.push_back(core::Json(std::string(scope)));
  return store_->tx(org, [&](sql::Connection& c) {
    // Taken before the name is looked up: a second creation waits here and then sees the label the
    // first one committed.
    lock_organisation(c, SERVICE_LOCK_LABEL, org);
    // Only live keys hold a name, so the name of a revoked service account can be given out again.
    const bool taken = !c.execute(
                            "SELECT digest FROM api_keys WHERE tenant = :org AND label = :label AND revoked = :no",
                            {{"org", org}, {"label", label}, {"no", false}})
                           .empty();
    if (taken) throw Denied(refusals::service_account_exists);
    // Joins this transaction, so the key, its audit row and ours commit
    // together or not at all.
    const storage::IssuedKey issued = store_->create_key(org, label, core::Json(scopes));
    store_->audit(c, org, "org.service_account", core::JsonObject{{"by", by}, {"name", display}});
    // The time is read back from the stored key, so it matches what service_accounts() later lists
    // for this account.
    const double created =
        c.execute("SELECT created FROM api_keys WHERE digest = :digest", {{"digest", issued.digest}})
            .scalar()
            .as_double();
    return core::JsonObject{
        {"key", issued.key},
        {"service_account",
         core::JsonObject{{"id", issued.digest.substr(0, KEY_ID_LENGTH)},
                          {"name", display},
                          {"created", static_cast<std::int64_t>(std::trunc(created))},
                          {"revoked", false}}}};
  });
}

void Orgs::revoke_service_account(std::string_view org, std::string_view by, std::string_view sid) {
  require(org, by, "admin");
  // Counted in code points. An id of another length could not equal the 16 characters cut from a
  // digest, so it is refused without a query.
  if (core::text::length(sid) != KEY_ID_LENGTH) throw Denied(refusals::no_such_service_account);
  std::string digest;
  {
    // The id is compared as it is (substr, never LIKE): "%" and "_" stand
    // for themselves and match no digest.
    const sql::Result found = reads([&](sql::Connection& c) {
      // The label condition keeps the organisation's other keys out of reach: an id that matches
      // one of them finds nothing here.
      return c.execute(
          "SELECT digest FROM api_keys WHERE tenant = :org AND substr(digest, 1, 16) = :id AND "
          "substr(label, 1, 4) = :prefix",
          {{"org", org}, {"id", sid}, {"prefix", SVC_PREFIX}});
    });
    // Two digests with the same first 16 characters would also end here, because the id then does
    // not tell which key is meant.
    if (found.rows.size() != 1) throw Denied(refusals::no_such_service_account);
    digest = found.rows.front().at(0).as_text();
  }
  store_->revoke_key(org, digest);
  store_->tx(org, [&](sql::Connection& c) {
    store_->audit(c, org, "org.service_account_revoked", core::JsonObject{{"by", by}, {"id", sid}});
  });
}

}  // namespace pelmora_shell::orgs
