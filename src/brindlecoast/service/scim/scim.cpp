#include "brindlecoast/service/scim.hpp"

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

}  // namespace brindlecoast::service::scim
