#pragma once
// Identity provisioning as the tenant store holds it (Store::identity()):
// per tenant, each provisioned actor with its roles and active flag.

#include <string_view>

#include "brindlecoast/service/sql/schema.hpp"

namespace brindlecoast::service::storage {
class Store;
}

namespace brindlecoast::service::identity {

inline constexpr std::string_view IDENTITIES = "pelmora_identities";

// Adds pelmora_identities to `meta`.
void declare_tables(sql::MetaData& meta);

class Identity {
 public:
  // Keeps the store; touches no database.
  explicit Identity(storage::Store& store) : store_(store) {}

  storage::Store& store() const noexcept { return store_; }

 private:
  storage::Store& store_;
};

}  // namespace brindlecoast::service::identity
