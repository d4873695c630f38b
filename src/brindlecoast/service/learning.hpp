#pragma once
// Policy learning as the tenant store holds it (Store::learning()). It keeps
// its records in the control plane and declares no table of its own.

namespace brindlecoast::service::storage {
class Store;
}
namespace brindlecoast::service::control {
class ControlPlane;
}

namespace brindlecoast::service::learning {

class Learning {
 public:
  // Keeps the store and the store's control plane, which must exist first.
  explicit Learning(storage::Store& store);

  storage::Store& store() const noexcept { return store_; }
  control::ControlPlane& records() const noexcept { return records_; }

 private:
  storage::Store& store_;
  control::ControlPlane& records_;
};

}  // namespace brindlecoast::service::learning
