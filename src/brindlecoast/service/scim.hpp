#pragma once
// SCIM user provisioning, a storage module ("scim"): one sealed document per
// user, unique per tenant by actor and by user name hash.

#include <string_view>

#include "brindlecoast/service/sql/schema.hpp"

namespace brindlecoast::service::storage::kernel {
class Kernel;
struct Module;
}  // namespace brindlecoast::service::storage::kernel

namespace brindlecoast::service::scim {

inline constexpr std::string_view USERS = "pelmora_scim_users";

// The module's name on a kernel.
inline constexpr std::string_view NAME = "scim";

// Adds pelmora_scim_users to `meta`.
void declare_tables(sql::MetaData& meta);

class SCIM {
 public:
  // Keeps the kernel; touches no database.
  explicit SCIM(storage::kernel::Kernel& store) : store_(store) {}

  storage::kernel::Kernel& store() const noexcept { return store_; }

 private:
  storage::kernel::Kernel& store_;
};

// The module's registration: its name, version 1, its table.
storage::kernel::Module module();

// One registration line of a composition: registers the module on `kernel`
// and keeps its object there.
void install(storage::kernel::Kernel& kernel);

// The object install() kept on `kernel`; RuntimeFailure when the
// composition did not register the module.
SCIM& of(const storage::kernel::Kernel& kernel);

}  // namespace brindlecoast::service::scim
