/*
 * Maps a hashed Google subject to one tenant, with all decisions taken inside store transactions.
 * resolve() locks the subject and looks for its binding; failing that, it adopts the tenant
 * derived from the address or creates a new one, and both routes end by inserting the binding.
 * allow_rebind() leaves a row that a later resolve() consumes in place of a session as proof. The
 * constructor attaches the tables first, since both methods query them directly.
 */
#include "pelmora_shell/google_accounts.hpp"

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "pelmora_shell/signup_refs.hpp"
#include "pelmora_shell/webauth.hpp"

namespace pelmora_shell::google_accounts {

namespace {

constexpr std::string_view NAME = "google_accounts";

// The key holds the 64 hex digits of subject_digest(). The unique tenant makes the binding one to
// one: a second subject for the same tenant fails at the insert even if the checks before it were
// passed.
const sql::Table subjects("pelmora_google_subjects",
                          {sql::Column("subject_hash", sql::Type::String, 64).primary_key(),
                           sql::Column("tenant", sql::Type::String, 100).not_null().unique_value()});
// Keyed by tenant, so an account has at most one allowance at a time. The operator may be null.
const sql::Table rebinds("pelmora_google_rebinds", {sql::Column("tenant", sql::Type::String, 100).primary_key(),
                                                    sql::Column("expires", sql::Type::Double).not_null(),
                                                    sql::Column("operator", sql::Type::String, 320)});

// The statement must take :tenant as its one parameter; only whether a row comes back matters.
bool exists(sql::Connection& c, std::string_view sql_text, std::string_view tenant) {
  return !c.execute(sql_text, {{"tenant", tenant}}).empty();
}

bool bound(sql::Connection& c, std::string_view tenant) {
  return exists(c, "SELECT 1 FROM pelmora_google_subjects WHERE tenant = :tenant", tenant);
}

}  // namespace

const sql::Table& SUBJECTS() { return subjects; }
const sql::Table& REBINDS() { return rebinds; }

storage::kernel::Module module() {
  return storage::kernel::Module{std::string(NAME), 1,
                                 [](sql::MetaData& meta) {
                                   meta.add(subjects);
                                   meta.add(rebinds);
                                 },
                                 {}};
}

void install(storage::kernel::Kernel& kernel) { kernel.add(module()); }

namespace {

// "google", a NUL and the subject: what the digest and the lock key hash.
std::string subject_text(std::string_view subject) {
  // The NUL is pushed separately because a string built from a literal ends at the first NUL.
  std::string text("google");
  text.push_back('\0');
  text.append(subject);
  return text;
}

}  // namespace

std::string subject_digest(std::string_view subject) { return core::sha256_hex(subject_text(subject)); }

// Always 34 characters, so it fits the 100 of the tenant column.
std::string tenant_for_subject(std::string_view subject) { return "g-" + subject_digest(subject).substr(0, 32); }

// Hashes the same text as the digest, so one subject always takes the same lock.
std::int64_t lock_key(std::string_view subject) { return storage::kernel::Kernel::lock_key(subject_text(subject)); }

GoogleAccounts::GoogleAccounts(std::shared_ptr<storage::Store> store, const core::Clock& clock)
    : store_(std::move(store)), clock_(clock) {
  store_->attach(module());
  signup_refs::ensure_table(*store_);
}

double GoogleAccounts::now() const { return clock_.wall(); }

storage::TenantRecord GoogleAccounts::resolve(std::string_view subject, std::string_view email,
                                              const std::optional<SessionClaims>& existing_session,
                                              std::optional<std::string_view> ref) const {
  const std::string digest = subject_digest(subject);
  return store_->tx([&](sql::Connection& c) -> storage::TenantRecord {
    // Taken before the binding is read; otherwise two first sign-ins of one subject could both
    // find none and both go on to insert.
    storage::kernel::Kernel::lock(c, lock_key(subject));

    auto binding = c.execute("SELECT tenant FROM pelmora_google_subjects WHERE subject_hash = :digest",
                             {{"digest", digest}});
    // For a bound subject the address, session and signup reference are ignored, so a changed
    // address still leads to the same tenant.
    if (const sql::Row* row = binding.first()) {
      storage::TenantRecord record = store_->tenant(row->at(0).as_text(), &c);
      if (!record.enabled) throw Denied("account_disabled", 403);
      return record;
    }

    const std::string legacy = webauth::tenant_for_email(email);
    storage::TenantRecord record;
    std::string target;
    if (exists(c, "SELECT 1 FROM tenants WHERE id = :tenant", legacy)) {
      // The legacy row is locked before its binding is looked at, so that a
      // second subject adopting it at once waits here and then sees the
      // first one's binding instead of failing on the unique tenant.
      record = store_->tenant(legacy, &c, true);
      // The comparison is strict: an allowance opened at 1000 expires at 605800, works at 605799
      // and no longer at 605800.
      const bool allowed = !c.execute("SELECT 1 FROM pelmora_google_rebinds WHERE tenant = :tenant AND expires > :now",
                                      {{"tenant", legacy}, {"now", now()}})
                                .empty();
      if (allowed) {
        // An allowance serves one adoption. The delete belongs to this transaction, so a Denied
        // further down leaves the allowance in place.
        c.execute("DELETE FROM pelmora_google_rebinds WHERE tenant = :tenant", {{"tenant", legacy}});
        core::JsonObject details;
        details.set("email", core::Json(std::string(email)));
        store_->audit(c, legacy, "account.rebound", details);
      } else {
        // Tenant and address must both match exactly; an absent tenant or address in the claims
        // proves nothing.
        const bool proven = existing_session && existing_session->tenant == legacy &&
                            existing_session->email && *existing_session->email == email;
        if (!proven) throw Denied("legacy_account_link_required", 409);
      }
      // Tested before `enabled`, so an account that is both linked and disabled answers 409, not
      // 403.
      if (bound(c, legacy)) throw Denied("legacy_account_already_linked", 409);
      if (!record.enabled) throw Denied("account_disabled", 403);
      target = legacy;
    } else {
      // The same id tenant_for_subject() gives, cut from the digest already at hand.
      target = "g-" + digest.substr(0, 32);
      c.execute(
          "INSERT INTO tenants (id, policy, enabled, subscription, created) "
          "VALUES (:id, :policy, :enabled, :subscription, :created)",
          {{"id", target},
           {"policy", storage::json_text(core::Json(brindlecoast::service::config::policy()))},
           {"enabled", true},
           {"subscription", "incomplete"},
           {"created", now()}});
      store_->audit(c, target, "tenant.created");
      // Read back through the same connection, which can see the uncommitted row, so the caller
      // gets the record as stored.
      record = store_->tenant(target, &c);
      core::JsonObject details;
      details.set("email", core::Json(std::string(email)));
      details.set("via", core::Json("google"));
      store_->audit(c, target, "account.signup", details);
      signup_refs::record(c, target, ref, now());
    }
    // Shared by both routes and placed last, so a binding is written only once its tenant exists
    // and has passed the checks.
    c.execute("INSERT INTO pelmora_google_subjects (subject_hash, tenant) VALUES (:digest, :tenant)",
              {{"digest", digest}, {"tenant", target}});
    return record;
  });
}

core::JsonObject GoogleAccounts::allow_rebind(std::string_view tenant,
                                              std::optional<std::string_view> operator_name) const {
  store_->tx([&](sql::Connection& c) {
    if (!exists(c, "SELECT 1 FROM tenants WHERE id = :tenant", tenant))
      throw core::MissingKey(std::string(tenant));
    if (bound(c, tenant)) throw core::InvalidValue("already linked to a Google account");
    // Delete then insert replaces an earlier allowance, and its expiry starts afresh.
    c.execute("DELETE FROM pelmora_google_rebinds WHERE tenant = :tenant", {{"tenant", tenant}});
    sql::Params params{{"tenant", tenant}, {"expires", now() + REBIND_TTL}};
    // Without a name the column is set to SQL NULL explicitly, as the insert always names
    // :operator.
    if (operator_name)
      params.set("operator", *operator_name);
    else
      params.set("operator", sql::Value());
    c.execute("INSERT INTO pelmora_google_rebinds (tenant, expires, operator) VALUES (:tenant, :expires, :operator)",
              params);
    core::JsonObject details;
    details.set("operator", operator_name ? core::Json(std::string(*operator_name)) : core::Json());
    store_->audit(c, tenant, "account.rebind_allowed", details);
  });
  core::JsonObject out;
  out.set("tenant", core::Json(std::string(tenant)));
  // Cuts the clock's fraction off: a reading of 1000.9 answers 605800. The clock is read anew
  // here; resolve() compares against the stored, unrounded value.
  out.set("expires", core::Json(static_cast<std::int64_t>(now()) + static_cast<std::int64_t>(REBIND_TTL)));
  return out;
}

}  // namespace pelmora_shell::google_accounts
