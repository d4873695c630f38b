/*
 * Ties the learning module to a kernel: install adds the module, then leaves the kernel one
 * Learning built on that same kernel and its control plane, and of() hands that instance back.
 */
#include "brindlecoast/service/learning.hpp"

#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/storage/kernel.hpp"

namespace brindlecoast::service::learning {

Learning::Learning(storage::kernel::Kernel& store) : store_(store), records_(control::of(store)) {}

storage::kernel::Module module() { return storage::kernel::Module{std::string(NAME), 1, {}, {}}; }

void install(storage::kernel::Kernel& kernel) {
  kernel.add(module());
  kernel.keep(NAME, std::make_unique<Learning>(kernel));
}

Learning& of(const storage::kernel::Kernel& kernel) { return kernel.get<Learning>(NAME); }

}  // namespace brindlecoast::service::learning
