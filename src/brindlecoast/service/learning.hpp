#pragma once
// Policy learning, a storage module ("learning") that keeps its records in
// the control plane's record store and declares no table of its own.

#include <string_view>

namespace brindlecoast::service::storage::kernel {
class Kernel;
struct Module;
}  // namespace brindlecoast::service::storage::kernel
namespace brindlecoast::service::control {
class ControlPlane;
}

namespace brindlecoast::service::learning {

// The module's name on a kernel.
inline constexpr std::string_view NAME = "learning";

class Learning {
 public:
  // Keeps the kernel and the kernel's record store, which must be registered
  // first.
  explicit Learning(storage::kernel::Kernel& store);

  storage::kernel::Kernel& store() const noexcept { return store_; }
  control::ControlPlane& records() const noexcept { return records_; }

 private:
  storage::kernel::Kernel& store_;
  control::ControlPlane& records_;
};

// The module's registration: its name and version 1, no tables.
storage::kernel::Module module();

// One registration line of a composition, after the control plane's.
void install(storage::kernel::Kernel& kernel);

// The learning install() kept on `kernel`; RuntimeFailure when the
// composition did not register the module.
Learning& of(const storage::kernel::Kernel& kernel);

}  // namespace brindlecoast::service::learning
