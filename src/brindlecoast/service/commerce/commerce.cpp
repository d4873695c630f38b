/*
 * Defines the billing tables and ties the module to a storage kernel. module() hands
 * declare_tables to the kernel as part of the registration, and install() then keeps one Commerce
 * object under the same name. of() looks that object up by name and type, so install() has to run
 * on a kernel before of() is used on it.
 */
#include "brindlecoast/service/commerce.hpp"

#include "brindlecoast/service/storage/kernel.hpp"

namespace brindlecoast::service::commerce {

void declare_tables(sql::MetaData& meta) {
  using sql::Column;
  using sql::Table;
  using sql::Type;
  // Builds a fresh column for each of the four tables in which a tenant may own many rows, hence
  // indexed but not unique.
  auto tenant = [] { return Column("tenant", Type::String, 100).not_null().indexed(); };
  // The primary key and the unique tenant make the database itself hold the binding one to one,
  // even if two bindings run at once.
  meta.add(Table(std::string(CUSTOMERS), {Column("customer", Type::String, 200).primary_key(),
                                          Column("tenant", Type::String, 100).not_null().unique_value()}));
  meta.add(Table(std::string(INBOX),
                 {Column("id", Type::String, 200).primary_key(), tenant(), Column("sha256", Type::String, 64).not_null(),
                  Column("object_id", Type::String, 200).not_null(), Column("type", Type::String, 100).not_null(),
                  Column("state", Type::String, 30).not_null(), Column("received", Type::Double).not_null()}));
  // "plan" is the one column here that may be null.
  meta.add(Table(std::string(SUBSCRIPTIONS),
                 {Column("id", Type::String, 200).primary_key(), tenant(),
                  Column("customer", Type::String, 200).not_null(), Column("status", Type::String, 50).not_null(),
                  Column("plan", Type::String, 200), Column("snapshot", Type::Text).not_null(),
                  Column("reconciled", Type::Double).not_null()}));
  meta.add(Table(std::string(INVOICES), {Column("id", Type::String, 200).primary_key(), tenant(),
                                         Column("snapshot", Type::Text).not_null(),
                                         Column("reconciled", Type::Double).not_null()}));
  meta.add(Table(std::string(OUTBOX),
                 {Column("id", Type::String, 200).primary_key(), tenant(), Column("payload", Type::Text).not_null(),
                  Column("state", Type::String, 30).not_null(), Column("attempts", Type::Integer).not_null(),
                  Column("created", Type::Double).not_null()}));
}

storage::kernel::Module module() { return storage::kernel::Module{std::string(NAME), 1, declare_tables, {}}; }

void install(storage::kernel::Kernel& kernel) {
  kernel.add(module());
  kernel.keep(NAME, std::make_unique<Commerce>(kernel));
}

Commerce& of(const storage::kernel::Kernel& kernel) { return kernel.get<Commerce>(NAME); }

}  // namespace brindlecoast::service::commerce
