#include "brindlecoast/service/identity.hpp"

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/storage/kernel.hpp"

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

void Identity::check(std::string_view tenant, std::string_view actor, std::string_view scope, bool required) const {
  store_.tx(tenant, [&](sql::Connection& c) {
    sql::Result rows = c.execute("SELECT active, roles FROM " + std::string(IDENTITIES) +
                                     " WHERE tenant = :tenant AND actor = :actor",
                                 {{"tenant", tenant}, {"actor", actor}});
    if (rows.empty()) {
      if (required) throw storage::Denied(core::Refusals::identity_not_provisioned);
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
    if (!row["active"].as_bool() || !granted) throw storage::Denied(core::Refusals::identity_role_denied);
  });
}

storage::kernel::Module module() { return storage::kernel::Module{std::string(NAME), 1, declare_tables, {}}; }

void install(storage::kernel::Kernel& kernel) {
  kernel.add(module());
  kernel.keep(NAME, std::make_unique<Identity>(kernel));
}

Identity& of(const storage::kernel::Kernel& kernel) { return kernel.get<Identity>(NAME); }

}  // namespace brindlecoast::service::identity
