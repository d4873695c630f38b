#include "brindlecoast/service/control/plane.hpp"

namespace brindlecoast::service::control {

void declare_tables(sql::MetaData& meta) {
  using sql::Column;
  using sql::Type;
  meta.add(sql::Table(std::string(RECORDS),
                      {Column("tenant", Type::String, 100).primary_key(), Column("kind", Type::String, 40).primary_key(),
                       Column("id", Type::String, 128).primary_key(), Column("revision", Type::Integer).not_null(),
                       Column("ciphertext", Type::Bytes).not_null(), Column("size", Type::Integer).not_null(),
                       // Nullable in the schema, never written empty.
                       Column("expires", Type::Double).indexed()}));
}

}  // namespace brindlecoast::service::control
