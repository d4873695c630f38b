#pragma once
// The OAuth credential vault as the tenant store holds it
// (Store::oauth_vault()): one sealed credential per tenant and upstream
// server, replaced only by compare-and-swap on its revision.

#include <string_view>

#include "brindlecoast/service/sql/schema.hpp"

namespace brindlecoast::service::storage {
class Store;
}

namespace brindlecoast::service::oauth_vault {

inline constexpr std::string_view OAUTH = "pelmora_oauth_credentials";

// Adds pelmora_oauth_credentials to `meta`.
void declare_tables(sql::MetaData& meta);

class OAuthVault {
 public:
  // Keeps the store; touches no database.
  explicit OAuthVault(storage::Store& store) : store_(store) {}

  storage::Store& store() const noexcept { return store_; }

 private:
  storage::Store& store_;
};

}  // namespace brindlecoast::service::oauth_vault
