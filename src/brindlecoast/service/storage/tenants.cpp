// Tenants, their policies, API keys and the audit trail.
#include <algorithm>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage/kernel/refusals.hpp"
#include "brindlecoast/service/storage/refusals.hpp"

namespace brindlecoast::service::storage {

namespace {

// Compared with a count of characters, not bytes, so authenticate also needs a byte bound derived
// from it.
constexpr std::size_t kMaxKeyCharacters = 512;
constexpr std::size_t kMaxLabelCharacters = 100;

// Plain ASCII ranges, so the answer doesn't depend on the locale and a byte of a multi-byte
// character is refused.
bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// 1 to 100 of [A-Za-z0-9_.-], the first a letter or digit.
bool valid_tenant_id(std::string_view id) {
  // The empty test comes first because id[0] is read after it. "a-1" passes, while "-a1" and ".a"
  // fail on their first character.
  if (id.empty() || id.size() > 100 || !id_char(id[0]) || id[0] == '_' || id[0] == '.' || id[0] == '-') {
    return false;
  }
  return std::all_of(id.begin(), id.end(), id_char);
}

// Works for both queries that feed it, tenant() and the join in authenticate(), because it reads
// columns by name; a new field must be selected in both.
TenantRecord record_of(const sql::Row& row, config::TenantPolicies& policies) {
  TenantRecord record;
  record.id = row["id"].as_text();
  record.policy_text = row["policy"].as_text();
  record.typed_policy = policies.get(record.id, record.policy_text);
  // Taken from the typed policy, so it has to follow the line that sets it; the row's own text
  // stays in policy_text.
  record.policy = record.typed_policy->json();
  record.enabled = row["enabled"].as_bool();
  record.subscription = row["subscription"].as_text();
  record.created = row["created"].as_double();
  return record;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Records made by record_of carry the typed policy and share it. For one that holds only the JSON,
// each call builds a new object.
std::shared_ptr<const config::TenantPolicy> policy_of(const TenantRecord& record) {
  if (record.typed_policy) return record.typed_policy;
  return std::make_shared<const config::TenantPolicy>(record.policy);
}

const std::vector<std::string>& scope_names() {
  static const std::vector<std::string> names = {"proxy", "tools", "memory", "usage", "feedback", "manage"};
  return names;
}

// Leaves out "manage", so a key has that scope only when create_key is asked for it by name.
const std::vector<std::string>& default_scopes() {
  static const std::vector<std::string> names = {"proxy", "tools", "memory", "usage", "feedback"};
  return names;
}

// The row and its audit entry are written in one transaction, so neither stands without the other.
// There is no check for an id already in use: the INSERT fails, and ensure_tenant relies on that
// error.
core::JsonObject Store::create_tenant(std::string_view tenant, const core::Json& settings,
                                      std::string_view subscription) {
  if (!valid_tenant_id(tenant)) throw core::InvalidValue("Invalid tenant id");
  core::JsonObject policy = config::policy(settings);
  tx(tenant, [&](sql::Connection& c) {
    c.execute(
        "INSERT INTO tenants (id, policy, enabled, subscription, created) "
        "VALUES (:id, :policy, :enabled, :subscription, :created)",
        {{"id", tenant},
         {"policy", json_text(core::Json(policy))},
         {"enabled", true},
         {"subscription", subscription},
         {"created", now()}});
    audit(c, tenant, "tenant.created");
  });
  return core::JsonObject{{"id", tenant}, {"policy", std::move(policy)}, {"subscription", subscription}};
}

// Settings and subscription count only when the tenant is new; an existing tenant comes back as
// stored, whatever was passed.
TenantRecord Store::ensure_tenant(std::string_view tenant, const core::Json& settings,
                                  std::string_view subscription) {
  try {
    return this->tenant(tenant);
  } catch (const Denied& refusal) {
    // Only an unknown tenant leads on to creation; any other refusal goes to the caller.
    if (refusal.code() != "unknown_tenant") throw;
  }
  try {
    create_tenant(tenant, settings, subscription);
  } catch (const sql::IntegrityError&) {
    // Another thread or process created it first; its tenant stands.
  }
  // Reads again instead of using what create_tenant returned, so that the loser of a race gets the
  // winner's stored policy and not its own settings.
  return this->tenant(tenant);
}

// With a connection the read joins the caller's transaction; without one it opens its own. A
// disabled tenant is returned like any other, so callers that care must look at `enabled`.
TenantRecord Store::tenant(std::string_view tenant, sql::Connection* c, bool locked) {
  std::string sql = "SELECT id, policy, enabled, subscription, created FROM tenants WHERE id = :id";
  sql::Result rows;
  if (c == nullptr) {
    // Calls itself with the new connection, which takes the other branch below. The row lock lasts
    // no longer than this transaction, so a caller that means to write under it passes its own
    // connection.
    if (locked) return tx(tenant, [&](sql::Connection& conn) { return this->tenant(tenant, &conn, true); });
    // The read travels with its transaction's COMMIT: one round trip on
    // PostgreSQL.
    read(tenant, [&](sql::Connection& conn) { conn.defer(sql, {{"id", tenant}}, &rows); });
  } else {
    if (locked) sql += c->for_update();
    rows = c->execute(sql, {{"id", tenant}});
  }
  // Tested only here, after read() has returned, because a deferred statement fills `rows` no
  // earlier than the COMMIT.
  if (rows.empty()) throw Denied(core::Refusals::unknown_tenant);
  return record_of(rows.rows.front(), *policies_);
}

// Replaces the whole policy; nothing of the old one is merged in. Without `enabled` the tenant's
// flag stays as it is, which differs from passing false.
core::JsonObject Store::update_policy(std::string_view tenant, const core::Json& settings,
                                      std::optional<bool> enabled) {
  core::JsonObject policy = config::policy(settings);
  tx(tenant, [&](sql::Connection& c) {
    // Called for its effects: it throws for an unknown tenant, where the UPDATE would match no row
    // and still be audited, and it holds the row until the commit.
    this->tenant(tenant, &c, true);
    if (enabled) {
      c.execute("UPDATE tenants SET policy = :policy, enabled = :enabled WHERE id = :id",
                {{"policy", json_text(core::Json(policy))}, {"enabled", *enabled}, {"id", tenant}});
    } else {
      c.execute("UPDATE tenants SET policy = :policy WHERE id = :id",
                {{"policy", json_text(core::Json(policy))}, {"id", tenant}});
    }
    audit(c, tenant, "policy.updated");
  });
  return policy;
}

// The key's text exists only in the returned IssuedKey. The table and the audit trail get its
// digest, so a lost key can't be read back, only replaced.
IssuedKey Store::create_key(std::string_view tenant, const core::Json& label, const core::Json& scopes) {
  std::vector<std::string> granted;
  // Null and [] both mean the defaults, so an empty list doesn't make a key without scopes.
  if (scopes.is_null() || (scopes.is_array() && scopes.as_array().empty())) {
    granted = default_scopes();
  } else {
    if (!scopes.is_array()) throw core::InvalidValue("Invalid scopes");
    for (const core::Json& scope : scopes.as_array()) {
      if (!scope.is_string() || !contains(scope_names(), scope.as_string())) {
        throw core::InvalidValue("Invalid scopes");
      }
      granted.push_back(scope.as_string());
    }
  }
  // An empty label is accepted, a null one is not. 100 characters pass and 101 fail, however many
  // bytes they take.
  if (!label.is_string() || core::text::length(label.as_string()) > kMaxLabelCharacters) {
    throw core::InvalidValue("Invalid label");
  }
  IssuedKey issued;
  issued.key = "mg_" + core::base64url_encode(core::random_bytes(32));
  issued.digest = key_digest(issued.key);
  issued.tenant = std::string(tenant);
  issued.scopes = granted;
  core::JsonArray scope_list(granted.begin(), granted.end());
  tx(tenant, [&](sql::Connection& c) {
    this->tenant(tenant, &c, true);
    c.execute(
        "INSERT INTO api_keys (digest, tenant, label, scopes, revoked, created) "
        "VALUES (:digest, :tenant, :label, :scopes, :revoked, :created)",
        {{"digest", issued.digest},
         {"tenant", tenant},
         {"label", label.as_string()},
         {"scopes", json_text(core::Json(scope_list))},
         {"revoked", false},
         {"created", now()}});
    audit(c, tenant, "key.created", core::JsonObject{{"digest", issued.digest}, {"label", label.as_string()}});
  });
  return issued;
}

// Checks run in order: the key's size, its digest, the scope, the tenant's existence, then its
// enabled flag. A disabled tenant is therefore reported only to a holder of a valid key with the
// right scope.
TenantRecord Store::authenticate(std::string_view key, std::string_view scope) {
  // The length cap comes before hashing: a key is never longer than 512
  // characters, which is at most 2,048 bytes.
  if (key.empty() || key.size() > 4 * kMaxKeyCharacters || core::text::length(key) > kMaxKeyCharacters) {
    throw Denied(refusals::invalid_api_key);
  }
  std::string digest = key_digest(key);
  // An operator read: the lookup by digest must see every tenant's keys. One
  // statement with the key's tenant, sent with the read's COMMIT (one round
  // trip on PostgreSQL); on an SQLite file it reads beside the writer
  // instead of queueing for the write lock behind admissions and
  // settlements.
  sql::Result rows;
  read(std::nullopt, [&](sql::Connection& c) {
    // The outer join keeps a key whose tenant row is gone, with null tenant columns, so it can be
    // told from an unknown key below.
    c.defer(
        "SELECT k.scopes, t.id, t.policy, t.enabled, t.subscription, t.created FROM api_keys k "
        "LEFT OUTER JOIN tenants t ON t.id = k.tenant WHERE k.digest = :digest AND k.revoked = :revoked",
        {{"digest", digest}, {"revoked", false}}, &rows);
  });
  if (rows.empty()) throw Denied(refusals::invalid_api_key_or_scope);
  const sql::Row& row = rows.rows.front();
  core::Json scopes = core::loads(row["scopes"].as_text());
  bool granted = false;
  // Scopes that are not an array grant nothing. Names must match exactly and none implies another:
  // "manage" alone does not open "proxy".
  if (scopes.is_array()) {
    for (const core::Json& name : scopes.as_array()) {
      if (name.is_string() && name.as_string() == scope) granted = true;
    }
  }
  if (!granted) throw Denied(refusals::invalid_api_key_or_scope);
  // Must come before record_of, which reads these columns as values.
  if (row["id"].is_null()) throw Denied(core::Refusals::unknown_tenant);
  TenantRecord record = record_of(row, *policies_);
  if (!record.enabled) throw Denied(brindlecoast::service::storage::kernel::refusals::tenant_inactive);
  return record;
}

// The key's row stays, marked as revoked, and authenticate no longer selects it. The digest must
// belong to this tenant; the result is false when no row matched, and true again for a key revoked
// earlier, as the UPDATE doesn't test the flag.
bool Store::revoke_key(std::string_view tenant, std::string_view digest) {
  return tx(tenant, [&](sql::Connection& c) {
    this->tenant(tenant, &c, true);
    sql::Result updated = c.execute("UPDATE api_keys SET revoked = :revoked WHERE tenant = :tenant AND digest = :digest",
                                    {{"revoked", true}, {"tenant", tenant}, {"digest", digest}});
    audit(c, tenant, "key.revoked", core::JsonObject{{"digest", digest}});
    return updated.affected > 0;
  });
}

}  // namespace brindlecoast::service::storage
