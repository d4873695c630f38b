/*
 * Reads the standard library's system and steady clocks as fractional seconds, through one
 * stateless object that is built on the first call and handed to every caller by reference.
 */
#include "brindlecoast/core/clock.hpp"

#include <chrono>

namespace brindlecoast::core {

namespace {

class SystemClock final : public Clock {
 public:
  double wall() const noexcept override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  double monotonic() const noexcept override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
};

}  // namespace

const Clock& system_clock() noexcept {
  static const SystemClock clock;
  return clock;
}

}  // namespace brindlecoast::core
