#pragma once
// The control plane as the tenant store holds it (Store::control()): one
// table of versioned, sealed, expiring records per tenant, kind and key.

#include <string_view>

#include "brindlecoast/service/sql/schema.hpp"

namespace brindlecoast::service::storage {
class Store;
}

namespace brindlecoast::service::control {

inline constexpr std::string_view RECORDS = "pelmora_records";

// Adds pelmora_records to `meta`.
void declare_tables(sql::MetaData& meta);

class ControlPlane {
 public:
  // Keeps the store; touches no database.
  explicit ControlPlane(storage::Store& store) : store_(store) {}

  storage::Store& store() const noexcept { return store_; }

 private:
  storage::Store& store_;
};

}  // namespace brindlecoast::service::control
