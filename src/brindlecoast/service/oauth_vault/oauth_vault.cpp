#include "brindlecoast/service/oauth_vault.hpp"

namespace brindlecoast::service::oauth_vault {

void declare_tables(sql::MetaData& meta) {
  using sql::Column;
  using sql::Type;
  meta.add(sql::Table(std::string(OAUTH),
                      {Column("tenant", Type::String, 100).primary_key(), Column("server", Type::String, 64).primary_key(),
                       Column("ciphertext", Type::Bytes).not_null(), Column("revision", Type::Integer).not_null(),
                       Column("updated", Type::Double).not_null()}));
}

}  // namespace brindlecoast::service::oauth_vault
