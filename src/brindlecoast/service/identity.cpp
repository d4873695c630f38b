/*
 * Declares the identities table, whose primary key joins tenant and actor, so the same actor can
 * have separate roles, active flag and revision in each tenant.
 */
#include "brindlecoast/service/identity.hpp"

namespace brindlecoast::service::identity {

void declare_tables(sql::MetaData& meta) {
  using sql::Column;
  using sql::Type;
  meta.add(sql::Table(std::string(IDENTITIES),
                      {Column("tenant", Type::String, 100).primary_key(), Column("actor", Type::String, 64).primary_key(),
                       Column("active", Type::Boolean).not_null(), Column("roles", Type::Text).not_null(),
                       Column("revision", Type::Integer).not_null()}));
}

}  // namespace brindlecoast::service::identity
