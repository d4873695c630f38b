#pragma once
// Payment reconciliation and the usage-meter outbox, a storage module
// ("commerce"): five tables, each with a tenant column.

#include <string_view>

#include "brindlecoast/service/sql/schema.hpp"

namespace brindlecoast::service::storage::kernel {
class Kernel;
struct Module;
}  // namespace brindlecoast::service::storage::kernel

namespace brindlecoast::service::commerce {

// One customer of the payment provider per tenant and one tenant per
// customer (primary key and a unique tenant).
inline constexpr std::string_view CUSTOMERS = "pelmora_billing_customers";
inline constexpr std::string_view INBOX = "pelmora_billing_inbox";
inline constexpr std::string_view SUBSCRIPTIONS = "pelmora_subscriptions";
inline constexpr std::string_view INVOICES = "pelmora_invoices";
// Also read by the account service under the same definition.
inline constexpr std::string_view OUTBOX = "pelmora_billing_outbox";

// The module's name on a kernel.
inline constexpr std::string_view NAME = "commerce";

// Adds the five tables to `meta`.
void declare_tables(sql::MetaData& meta);

class Commerce {
 public:
  // Keeps the kernel; touches no database.
  explicit Commerce(storage::kernel::Kernel& store) : store_(store) {}

  storage::kernel::Kernel& store() const noexcept { return store_; }

 private:
  storage::kernel::Kernel& store_;
};

// The module's registration: its name, version 1, its five tables.
storage::kernel::Module module();

// One registration line of a composition: registers the module on `kernel`
// and keeps its object there.
void install(storage::kernel::Kernel& kernel);

// The object install() kept on `kernel`; RuntimeFailure when the
// composition did not register the module.
Commerce& of(const storage::kernel::Kernel& kernel);

}  // namespace brindlecoast::service::commerce
