#pragma once
// A clock made of reading functions, for a caller that still hands its
// readings as functions instead of a Clock: each reading comes from its
// function, or from the system's clock when that function is empty. The
// constructors that take readings wrap them in one of these.

#include <functional>
#include <memory>
#include <utility>

#include "brindlecoast/core/clock.hpp"

namespace brindlecoast::core {

class ReadingsClock final : public Clock {
 public:
  ReadingsClock(std::function<double()> wall, std::function<double()> monotonic)
      : wall_(std::move(wall)), monotonic_(std::move(monotonic)) {}

  double wall() const noexcept override { return wall_ ? wall_() : system_clock().wall(); }
  double monotonic() const noexcept override { return monotonic_ ? monotonic_() : system_clock().monotonic(); }

 private:
  const std::function<double()> wall_;
  const std::function<double()> monotonic_;
};

// The clock a part reads, set after the part is made: a Clock handed by
// reference (it outlives the part), or, from a caller that still hands a
// reading, a wall reading as a function (with the system's monotonic reading
// beside it). Reads the system's clock until set.
class ClockSlot {
 public:
  ClockSlot& operator=(const Clock& clock) noexcept {
    readings_.reset();
    clock_ = &clock;
    return *this;
  }
  ClockSlot& operator=(std::function<double()> wall) {
    readings_ = std::make_shared<const ReadingsClock>(std::move(wall), nullptr);
    clock_ = readings_.get();
    return *this;
  }

  const Clock& operator*() const noexcept { return *clock_; }
  const Clock* operator->() const noexcept { return clock_; }

 private:
  std::shared_ptr<const Clock> readings_;
  const Clock* clock_ = &system_clock();
};

}  // namespace brindlecoast::core
