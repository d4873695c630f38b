#include "brindlecoast/service/oauth_vault.hpp"

#include "brindlecoast/service/storage/kernel.hpp"

namespace brindlecoast::service::oauth_vault {

void declare_tables(sql::MetaData& meta) {
  using sql::Column;
  using sql::Type;
  meta.add(sql::Table(std::string(OAUTH),
                      {Column("tenant", Type::String, 100).primary_key(), Column("server", Type::String, 64).primary_key(),
                       Column("ciphertext", Type::Bytes).not_null(), Column("revision", Type::Integer).not_null(),
                       Column("updated", Type::Double).not_null()}));
}

storage::kernel::Module module() { return storage::kernel::Module{std::string(NAME), 1, declare_tables, {}}; }

void install(storage::kernel::Kernel& kernel) {
  kernel.add(module());
  kernel.keep(NAME, std::make_unique<OAuthVault>(kernel));
}

OAuthVault& of(const storage::kernel::Kernel& kernel) { return kernel.get<OAuthVault>(NAME); }

}  // namespace brindlecoast::service::oauth_vault
