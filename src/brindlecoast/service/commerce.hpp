#pragma once
// Payment reconciliation and the usage-meter outbox as the tenant store
// holds them (Store::commerce()): five tables, each with a tenant column.

#include <string_view>

#include "brindlecoast/service/sql/schema.hpp"

namespace brindlecoast::service::storage {
class Store;
}

namespace brindlecoast::service::commerce {

// One customer of the payment provider per tenant and one tenant per
// customer (primary key and a unique tenant).
inline constexpr std::string_view CUSTOMERS = "pelmora_billing_customers";
inline constexpr std::string_view INBOX = "pelmora_billing_inbox";
inline constexpr std::string_view SUBSCRIPTIONS = "pelmora_subscriptions";
inline constexpr std::string_view INVOICES = "pelmora_invoices";
// Also read by the account service under the same definition.
inline constexpr std::string_view OUTBOX = "pelmora_billing_outbox";

// Adds the five tables to `meta`.
void declare_tables(sql::MetaData& meta);

class Commerce {
 public:
  // Keeps the store; touches no database.
  explicit Commerce(storage::Store& store) : store_(store) {}

  storage::Store& store() const noexcept { return store_; }

 private:
  storage::Store& store_;
};

}  // namespace brindlecoast::service::commerce
