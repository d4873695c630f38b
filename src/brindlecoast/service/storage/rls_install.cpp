/*
 * Confines a dedicated PostgreSQL role to one tenant's rows, table by table. The role name and the
 * database kind are checked before the transaction opens. Inside it the role must exist before the
 * grants and policies that name it, and the table list comes from the store's registry, so a newly
 * registered tenant table is covered by running this again.
 */
#include "brindlecoast/service/storage/rls_install.hpp"

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/rls.hpp"
#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::rls {

namespace {

constexpr std::int64_t kInstallLock = 715429804;

}  // namespace

core::JsonObject install(storage::Store& store, const core::Json& role_value) {
  const std::string role = role_name(role_value).as_string();
  if (store.sqlite()) throw core::InvalidValue("PostgreSQL required");
  const std::string quoted_role = sql::quote_identifier(role);
  const std::string policy = policy_name(role);
  core::JsonArray tables;
  store.tx([&](sql::Connection& c) {
    // Held until the transaction ends. Without it two runs could both find the role missing, and
    // the second CREATE ROLE would fail.
    c.execute("SELECT pg_advisory_xact_lock(:lock)", {{"lock", kInstallLock}});
    sql::Result existing =
        c.execute("SELECT rolcanlogin,rolsuper,rolbypassrls FROM pg_roles WHERE rolname=:role", {{"role", role}});
    if (!existing.empty()) {
      const sql::Row& attributes = existing.rows.front();
      // The indexes follow the SELECT's column order. An existing role is only checked, never
      // altered.
      if (attributes.at(0).as_bool() || attributes.at(1).as_bool() || attributes.at(2).as_bool()) {
        throw core::InvalidValue("Existing tenant role has unsafe attributes");
      }
    } else {
      c.execute("CREATE ROLE " + quoted_role + " NOLOGIN NOSUPERUSER NOBYPASSRLS");
    }
    c.execute("GRANT " + quoted_role + " TO CURRENT_USER");
    // The schema where the store's tables live, where the policy lookup and
    // readiness look.
    std::string schema = c.execute("SELECT current_schema()").scalar().as_text();
    c.execute("GRANT USAGE ON SCHEMA " + sql::quote_identifier(schema) + " TO " + quoted_role);
    for (const sql::Table& table : store.meta().tables()) {
      std::optional<std::string> column = storage::kernel::tenant_column(table);
      // A table with no tenant column, such as schema_version, gets neither grant nor policy.
      if (!column) continue;
      const std::string quoted_table = sql::quote_identifier(table.name());
      c.execute("GRANT SELECT,INSERT,UPDATE,DELETE ON TABLE " + quoted_table + " TO " + quoted_role);
      c.execute("ALTER TABLE " + quoted_table + " ENABLE ROW LEVEL SECURITY");
      sql::Result found = c.execute(
          "SELECT 1 FROM pg_policies WHERE schemaname=current_schema() AND tablename=:table AND policyname=:policy",
          {{"table", table.name()}, {"policy", policy}});
      // Matched by name alone: a changed condition does not reach a table that already has the
      // policy.
      if (found.empty()) {
        // With true as its second argument, current_setting gives NULL for an unset setting
        // instead of an error, and equality with NULL matches no row.
        const std::string condition =
            sql::quote_identifier(*column) + " = NULLIF(current_setting('pelmora.tenant', true), '')";
        c.execute("CREATE POLICY " + sql::quote_identifier(policy) + " ON " + quoted_table + " TO " + quoted_role +
                  " USING (" + condition + ") WITH CHECK (" + condition + ")");
      }
      // Listed even when the policy already existed, so a repeat run reports the same tables.
      tables.push_back(table.name());
    }
  });
  return core::JsonObject{{"role", role},
                          {"tables", std::move(tables)},
                          {"operator_pool_bypasses_rls", true},
                          {"protection", "tenant transactions only"}};
}

}  // namespace brindlecoast::service::rls
