#pragma once
// The OAuth credential vault, a storage module ("oauth_vault"): one sealed
// credential per tenant and upstream server, replaced only by compare-and-swap
// on its revision.

#include <string_view>

#include "brindlecoast/service/sql/schema.hpp"

namespace brindlecoast::service::storage::kernel {
class Kernel;
struct Module;
}  // namespace brindlecoast::service::storage::kernel

namespace brindlecoast::service::oauth_vault {

inline constexpr std::string_view OAUTH = "pelmora_oauth_credentials";

// The module's name on a kernel.
inline constexpr std::string_view NAME = "oauth_vault";

// Adds pelmora_oauth_credentials to `meta`.
void declare_tables(sql::MetaData& meta);

class OAuthVault {
 public:
  // Keeps the kernel; touches no database.
  explicit OAuthVault(storage::kernel::Kernel& store) : store_(store) {}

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
OAuthVault& of(const storage::kernel::Kernel& kernel);

}  // namespace brindlecoast::service::oauth_vault
