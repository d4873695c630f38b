#pragma once
// SCIM user provisioning as the tenant store holds it (Store::scim()): one
// sealed document per user, unique per tenant by actor and by user name
// hash.

#include <string_view>

#include "brindlecoast/service/sql/schema.hpp"

namespace brindlecoast::service::storage {
class Store;
}

namespace brindlecoast::service::scim {

inline constexpr std::string_view USERS = "pelmora_scim_users";

// Adds pelmora_scim_users to `meta`.
void declare_tables(sql::MetaData& meta);

class SCIM {
 public:
  // Keeps the store; touches no database.
  explicit SCIM(storage::Store& store) : store_(store) {}

  storage::Store& store() const noexcept { return store_; }

 private:
  storage::Store& store_;
};

}  // namespace brindlecoast::service::scim
