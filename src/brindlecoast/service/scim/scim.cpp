#include "brindlecoast/service/scim.hpp"

#include "brindlecoast/service/storage/kernel.hpp"

namespace brindlecoast::service::scim {

void declare_tables(sql::MetaData& meta) {
  using sql::Column;
  using sql::Type;
  meta.add(sql::Table(std::string(USERS),
                      {Column("tenant", Type::String, 100).primary_key(), Column("id", Type::String, 36).primary_key(),
                       Column("actor", Type::String, 64).not_null(), Column("username_hash", Type::String, 64).not_null(),
                       Column("ciphertext", Type::Bytes).not_null(), Column("revision", Type::Integer).not_null(),
                       Column("created", Type::Double).not_null(), Column("updated", Type::Double).not_null()},
                      {}, {{"tenant", "actor"}, {"tenant", "username_hash"}}));
}

storage::kernel::Module module() { return storage::kernel::Module{std::string(NAME), 1, declare_tables, {}}; }

void install(storage::kernel::Kernel& kernel) {
  kernel.add(module());
  kernel.keep(NAME, std::make_unique<SCIM>(kernel));
}

SCIM& of(const storage::kernel::Kernel& kernel) { return kernel.get<SCIM>(NAME); }

}  // namespace brindlecoast::service::scim
