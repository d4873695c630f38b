#include "brindlecoast/service/identity.hpp"

#include <algorithm>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/storage/kernel.hpp"
#include "brindlecoast/service/identity/refusals.hpp"

namespace brindlecoast::service::identity {

void declare_tables(sql::MetaData& meta) {
  using sql::Column;
  using sql::Type;
  meta.add(sql::Table(std::string(IDENTITIES),
                      {Column("tenant", Type::String, 100).primary_key(), Column("actor", Type::String, 64).primary_key(),
                       Column("active", Type::Boolean).not_null(), Column("roles", Type::Text).not_null(),
                       Column("revision", Type::Integer).not_null()}));
}

const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& ROLES() {
  static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> roles = {
      {"owner", {"proxy", "tools", "usage", "memory", "feedback", "manage"}},
      {"developer", {"proxy", "tools", "usage", "memory", "feedback"}},
      {"viewer", {"usage"}},
      {"billing", {"usage"}},
  };
  return roles;
}

std::string subject_actor(std::string_view issuer, std::string_view subject) {
  return core::sha256_hex(control::canonical(core::Json::array({"oidc", std::string(issuer), std::string(subject)})));
}

namespace {

bool valid_roles(const core::Json& roles) {
  if (!roles.is_array() || roles.as_array().empty()) return false;
  return std::all_of(roles.as_array().begin(), roles.as_array().end(), [](const core::Json& role) {
    return role.is_string() && ROLES().contains(role.as_string());
  });
}

// Each role once, ascending, in the roles column's JSON form.
std::string stored_roles(const core::Json& roles) {
  std::vector<std::string> names;
  for (const core::Json& role : roles.as_array()) names.push_back(role.as_string());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  core::JsonArray out;
  for (std::string& name : names) out.emplace_back(std::move(name));
  return storage::json_text(core::Json(std::move(out)));
}

}  // namespace

core::JsonObject Identity::provision(std::string_view tenant, std::string_view issuer, const core::Json& subject,
                                     const core::Json& roles, const core::Json& active, const core::Json& expected,
                                     std::string_view operator_name) const {
  const bool subject_ok = subject.is_string() && !subject.as_string().empty() &&
                          core::text::length(subject.as_string()) <= 500;
  if (!subject_ok || !issuer.starts_with("https://") || !valid_roles(roles) || !active.is_bool() ||
      !expected.is_integer()) {
    throw storage::Denied(refusals::invalid_identity);
  }
  const std::string actor = subject_actor(issuer, subject.as_string());
  std::int64_t revision = 0;
  store_.tx(tenant, [&](sql::Connection& c) {
    if (c.execute("SELECT id FROM tenants WHERE id = :id" + std::string(c.for_update()), {{"id", tenant}}).empty()) {
      throw storage::Denied(core::Refusals::unknown_tenant);
    }
    const std::string table = std::string(IDENTITIES);
    sql::Result rows = c.execute("SELECT revision FROM " + table + " WHERE tenant = :tenant AND actor = :actor",
                                 {{"tenant", tenant}, {"actor", actor}});
    const std::int64_t current = rows.empty() ? 0 : rows.rows.front()["revision"].as_int();
    // A BigInt never equals a stored revision.
    if (!expected.is_int64() || expected.as_int() != current) {
      throw storage::Denied(refusals::identity_revision_conflict);
    }
    revision = current + 1;
    const sql::Params params = {{"tenant", tenant},
                                {"actor", actor},
                                {"active", active.as_bool()},
                                {"roles", stored_roles(roles)},
                                {"revision", revision}};
    if (!rows.empty()) {
      c.execute("UPDATE " + table +
                    " SET active = :active, roles = :roles, revision = :revision WHERE tenant = :tenant AND actor = :actor",
                params);
    } else {
      c.execute("INSERT INTO " + table +
                    " (tenant, actor, active, roles, revision) VALUES (:tenant, :actor, :active, :roles, :revision)",
                params);
    }
    core::JsonObject details;
    details.set("actor", core::Json(std::string(operator_name)));
    details.set("subject_actor", core::Json(actor));
    details.set("roles", roles);
    details.set("active", active);
    details.set("revision", core::Json(revision));
    store_.audit(c, tenant, "identity.provisioned", details);
  });
  core::JsonObject out;
  out.set("actor", core::Json(actor));
  out.set("revision", core::Json(revision));
  out.set("active", active);
  out.set("roles", roles);
  return out;
}

void Identity::check(std::string_view tenant, std::string_view actor, std::string_view scope, bool required) const {
  store_.tx(tenant, [&](sql::Connection& c) {
    sql::Result rows = c.execute("SELECT active, roles FROM " + std::string(IDENTITIES) +
                                     " WHERE tenant = :tenant AND actor = :actor",
                                 {{"tenant", tenant}, {"actor", actor}});
    if (rows.empty()) {
      if (required) throw storage::Denied(refusals::identity_not_provisioned);
      return;
    }
    const sql::Row& row = rows.rows.front();
    bool granted = false;
    const core::Json roles = core::loads(row["roles"].as_text());
    if (roles.is_array()) {
      for (const core::Json& role : roles.as_array()) {
        if (!role.is_string()) continue;
        auto found = ROLES().find(role.as_string());
        if (found != ROLES().end() && found->second.contains(scope)) granted = true;
      }
    }
    if (!row["active"].as_bool() || !granted) throw storage::Denied(refusals::identity_role_denied);
  });
}

storage::kernel::Module module() { return storage::kernel::Module{std::string(NAME), 1, declare_tables, {}}; }

void install(storage::kernel::Kernel& kernel) {
  kernel.add(module());
  kernel.keep(NAME, std::make_unique<Identity>(kernel));
}

Identity& of(const storage::kernel::Kernel& kernel) { return kernel.get<Identity>(NAME); }

}  // namespace brindlecoast::service::identity
