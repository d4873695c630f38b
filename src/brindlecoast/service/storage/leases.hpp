#pragma once
// Keeps a store's instance lease for as long as a serving process runs.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::storage {

class LeaseKeeper {
 public:
  // A lease of this length, renewed three times within it: a process that
  // dies leaves its rows held for at most this long to the other hosts (its
  // own host releases them at its next start).
  static constexpr double kTtl = 30;

  // Takes the lease (Store::hold_lease, which releases the rows of the
  // instances that are gone), failing as it fails, then renews it on a
  // thread of its own. A failed renewal is reported through `report` and
  // tried again at the next turn.
  LeaseKeeper(Store& store, std::function<void(std::string_view)> report);
  // Stops the renewals, waiting for one under way.
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

 private:
  void run();

  Store& store_;
  std::function<void(std::string_view)> report_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace brindlecoast::service::storage
