#pragma once
// A value that threads read and replace as a whole, never in part: a reader
// gets the whole value in effect when it asked and keeps it alive for as long
// as it holds it, however often it is replaced meanwhile.
//
// A mutex rather than std::atomic<std::shared_ptr>: GCC 12's releases its
// lock after a read with relaxed order, so the read and the next replacement
// are not ordered, which is a data race by the language's rules and one that
// ThreadSanitizer reports.

#include <memory>
#include <mutex>
#include <utility>

namespace brindlecoast::core {

template <typename T>
class SharedValue {
 public:
  explicit SharedValue(std::shared_ptr<const T> value) : value_(std::move(value)) {}
  SharedValue(const SharedValue&) = delete;
  SharedValue& operator=(const SharedValue&) = delete;

  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void store(std::shared_ptr<const T> value) {
    {
      std::lock_guard lock(mutex_);
      value_.swap(value);
    }
    // The value replaced, should this have held its last reference, is
    // freed here, outside the lock.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace brindlecoast::core
