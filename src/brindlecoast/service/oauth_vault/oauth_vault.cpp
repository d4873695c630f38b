#include "brindlecoast/service/oauth_vault.hpp"

#include <limits>

#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/oauth_vault/refusals.hpp"
#include "brindlecoast/service/storage/kernel/refusals.hpp"

namespace brindlecoast::service::oauth_vault {

namespace {

using core::Json;
using storage::Denied;

bool is_scope(std::string_view server) {
  return server.size() == 64 && server.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A member as text: empty when absent or not text.
std::string text_of(const Json& object, std::string_view key) {
  const Json* member = object.is_object() ? object.find(key) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// The record's member `key` when it is an object, else an empty object.
Json object_member(const Json& record, std::string_view key) {
  const Json* member = record.find(key);
  return member != nullptr && member->is_object() ? *member : Json(core::JsonObject());
}

double number_or(const Json* member, double fallback) {
  return member != nullptr && member->is_number() && !member->is_bool() ? member->to_double() : fallback;
}

struct Row {
  std::int64_t revision;
  std::string ciphertext;
};

std::optional<Row> select_row(sql::Connection& c, std::string_view tenant, std::string_view server) {
  sql::Result rows = c.execute("SELECT revision, ciphertext FROM pelmora_oauth_credentials "
                               "WHERE tenant = :tenant AND server = :server",
                               {{"tenant", tenant}, {"server", server}});
  if (rows.empty()) return std::nullopt;
  return Row{rows.rows.front().at(0).as_int(), rows.rows.front().at(1).as_bytes()};
}

}  // namespace

void declare_tables(sql::MetaData& meta) {
  using sql::Column;
  using sql::Type;
  meta.add(sql::Table(std::string(OAUTH),
                      {Column("tenant", Type::String, 100).primary_key(), Column("server", Type::String, 64).primary_key(),
                       Column("ciphertext", Type::Bytes).not_null(), Column("revision", Type::Integer).not_null(),
                       Column("updated", Type::Double).not_null()}));
}

std::string aad(std::string_view tenant, std::string_view server, std::int64_t revision) {
  return storage::kernel::aad_for(OAUTH, {{"tenant", tenant}, {"server", server}, {"revision", revision}});
}

std::optional<StoredCredential> OAuthVault::read(std::string_view tenant, std::string_view server) const {
  return store_.tx(tenant, [&](sql::Connection& c) -> std::optional<StoredCredential> {
    store_.fence(c, tenant);
    std::optional<Row> row = select_row(c, tenant, server);
    if (!row) return std::nullopt;
    return StoredCredential{row->revision, core::loads(store_.open(row->ciphertext, aad(tenant, server, row->revision)))};
  });
}

std::optional<std::int64_t> OAuthVault::revision(std::string_view tenant, std::string_view server) const {
  if (store_.cipher() == nullptr) throw Denied(brindlecoast::service::storage::kernel::refusals::encrypted_storage_not_configured);
  return store_.tx(tenant, [&](sql::Connection& c) -> std::optional<std::int64_t> {
    sql::Result rows = c.execute("SELECT revision FROM pelmora_oauth_credentials WHERE tenant = :tenant AND server = :server",
                                 {{"tenant", tenant}, {"server", server}});
    if (rows.empty()) return std::nullopt;
    return rows.rows.front().at(0).as_int();
  });
}

std::int64_t OAuthVault::write(std::string_view tenant, std::string_view server, const Json& value,
                               const Json& expected) {
  if (!is_scope(server)) throw core::InvalidValue("invalid credential scope");
  if (!value.is_object() || !expected.is_int64() || expected.as_int() < 0 ||
      expected.as_int() == std::numeric_limits<std::int64_t>::max()) {
    throw core::InvalidValue("invalid credential revision or value");
  }
  const std::string raw = core::dumps(value);
  if (raw.size() > kMaxCredentialBytes) throw core::InvalidValue("credential size limit");
  const std::int64_t wanted = expected.as_int();

  return store_.tx(tenant, [&](sql::Connection& c) {
    store_.fence(c, tenant);
    std::optional<Row> row = select_row(c, tenant, server);
    if ((row ? row->revision : 0) != wanted) throw Denied(refusals::credential_revision_conflict);
    const std::int64_t revision = wanted + 1;
    const sql::Params params = {{"tenant", tenant},
                                {"server", server},
                                {"ciphertext", sql::Bytes{store_.seal(raw, aad(tenant, server, revision))}},
                                {"revision", revision},
                                {"updated", store_.now()}};
    if (row) {
      c.execute("UPDATE pelmora_oauth_credentials SET ciphertext = :ciphertext, revision = :revision, "
                "updated = :updated WHERE tenant = :tenant AND server = :server",
                params);
    } else {
      c.execute("INSERT INTO pelmora_oauth_credentials (tenant, server, ciphertext, revision, updated) "
                "VALUES (:tenant, :server, :ciphertext, :revision, :updated)",
                params);
    }
    store_.audit(c, tenant, "oauth.credentials_updated", {{"server", server}, {"revision", revision}});
    return revision;
  });
}

Json token_record(const Json& token) {
  const auto refuse = [] { throw core::InvalidValue("invalid OAuth token record"); };
  if (!token.is_object()) refuse();
  const auto optional_text = [&](std::string_view key) -> const Json* {
    const Json* member = token.find(key);
    if (member == nullptr || member->is_null()) return nullptr;
    if (!member->is_string()) refuse();
    return member;
  };
  const Json* access = token.find("access_token");
  if (access == nullptr || !access->is_string()) refuse();
  core::JsonObject out;
  out.set("access_token", *access);
  if (const Json* given = optional_text("token_type"); given != nullptr && !core::ascii::iequals(given->as_string(), "bearer")) {
    refuse();
  }
  out.set("token_type", "Bearer");
  if (const Json* expires = token.find("expires_in"); expires != nullptr && !expires->is_null()) {
    // Only an integer lexeme: 3600.0 and true are no number of seconds.
    if (!expires->is_integer()) refuse();
    out.set("expires_in", *expires);
  }
  if (const Json* scope = optional_text("scope")) out.set("scope", *scope);
  if (const Json* refresh = optional_text("refresh_token")) out.set("refresh_token", *refresh);
  return Json(std::move(out));
}

Json claim_refresh(OAuthVault& vault, std::string_view tenant, std::string_view server, double now) {
  storage::kernel::Kernel& store = vault.store();
  return store.tx(tenant, [&](sql::Connection&) -> Json {
    std::optional<StoredCredential> stored = vault.read(tenant, server);
    if (!stored) throw Denied(refusals::upstream_oauth_enrollment_required);
    Json record = std::move(stored->value);
    if (!record.is_object()) throw Denied(brindlecoast::service::storage::kernel::refusals::stored_content_unavailable);
    std::string state = text_of(record, "refresh_state");
    if (state.empty()) state = "ready";
    if (state == "reauth_required") throw Denied(refusals::upstream_oauth_reauthentication_required);
    if (state == "pending") {
      const Json lease = object_member(record, "refresh_lease");
      // A lease without a readable expiry counts as run out.
      if (number_or(lease.find("expires"), now) > now) return Json::object({{"busy", true}});
      record["refresh_state"] = "reauth_required";
      vault.write(tenant, server, record, stored->revision);
      return Json::object({{"reauth_required", true}});
    }

    const Json tokens = object_member(record, "tokens");
    const std::string access = text_of(tokens, "access_token");
    const Json* expires_in = tokens.find("expires_in");
    const bool lasting = expires_in == nullptr || expires_in->is_null();
    if (!access.empty() &&
        (lasting || number_or(record.find("issued_at"), 0) + number_or(expires_in, 0) > now + kValidityMargin)) {
      return Json::object({{"access_token", access}});
    }
    const Json client = object_member(record, "client");
    if (text_of(tokens, "refresh_token").empty() || text_of(client, "client_id").empty()) {
      throw Denied(refusals::upstream_oauth_enrollment_required);
    }
    const Json* method_member = client.find("token_endpoint_auth_method");
    const std::string method = method_member == nullptr || method_member->is_null()
                                   ? std::string("none")
                                   : (method_member->is_string() ? method_member->as_string() : std::string("?"));
    if (method != "none" && method != "client_secret_basic" && method != "client_secret_post") {
      throw Denied(refusals::upstream_oauth_auth_method_unsupported);
    }
    if (method != "none" && text_of(client, "client_secret").empty()) {
      throw Denied(refusals::upstream_oauth_client_secret_missing);
    }
    const std::string lease = core::hex_lower(core::random_bytes(16));
    record["refresh_state"] = "pending";
    record["refresh_lease"] = Json::object({{"id", lease}, {"expires", now + kLeaseSeconds}});
    record["tokens"] = tokens;
    vault.write(tenant, server, record, stored->revision);
    return Json::object({{"lease", lease}, {"tokens", tokens}, {"client", client}});
  });
}

namespace {

// Reads the credential under the tenant fence, checks that `lease` is the
// stored lease, lets `change` alter the record, drops the lease and writes
// the record back, all in one tenant transaction.
template <typename Change>
void settle_lease(OAuthVault& vault, std::string_view tenant, std::string_view server, std::string_view lease,
                  Change&& change) {
  vault.store().tx(tenant, [&](sql::Connection&) {
    std::optional<StoredCredential> stored = vault.read(tenant, server);
    if (!stored || !stored->value.is_object()) throw Denied(refusals::upstream_oauth_refresh_conflict);
    Json record = std::move(stored->value);
    const std::string held = text_of(object_member(record, "refresh_lease"), "id");
    if (held.empty() || held != lease) throw Denied(refusals::upstream_oauth_refresh_conflict);
    change(record);
    record.as_object().erase("refresh_lease");
    vault.write(tenant, server, record, stored->revision);
  });
}

}  // namespace

void release_refresh(OAuthVault& vault, std::string_view tenant, std::string_view server, std::string_view lease) {
  settle_lease(vault, tenant, server, lease, [](Json& record) { record["refresh_state"] = "ready"; });
}

void finish_refresh(OAuthVault& vault, std::string_view tenant, std::string_view server, std::string_view lease,
                    const std::optional<Json>& token) {
  storage::kernel::Kernel& store = vault.store();
  settle_lease(vault, tenant, server, lease, [&](Json& record) {
    if (!token) {
      record["refresh_state"] = "reauth_required";
    } else {
      Json rendered = token_record(*token);
      const std::string kept = text_of(object_member(record, "tokens"), "refresh_token");
      if (text_of(rendered, "refresh_token").empty() && !kept.empty()) rendered["refresh_token"] = kept;
      record["tokens"] = std::move(rendered);
      record["issued_at"] = store.now();
      record["refresh_state"] = "ready";
    }
  });
}

storage::kernel::Module module() { return storage::kernel::Module{std::string(NAME), 1, declare_tables, {}}; }

void install(storage::kernel::Kernel& kernel) {
  kernel.add(module());
  kernel.keep(NAME, std::make_unique<OAuthVault>(kernel));
}

OAuthVault& of(const storage::kernel::Kernel& kernel) { return kernel.get<OAuthVault>(NAME); }

}  // namespace brindlecoast::service::oauth_vault
