#pragma once
// The two readings of time the system takes, behind one interface so that
// the application chooses the clock once and hands it to everything that
// reads time: the real clocks in a program, a clock moved by hand in tests.
// Both readings are seconds as doubles.

#include <atomic>

namespace brindlecoast::core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch by the wall clock (UTC), with fraction:
  // what records, dates and signatures carry. It may step.
  virtual double wall() const noexcept = 0;
  // Seconds from an arbitrary origin on a clock that never steps back: for
  // durations, deadlines, lifetimes and cooldowns.
  virtual double monotonic() const noexcept = 0;
};

// The system's wall and steady clocks. One immutable object for the process.
const Clock& system_clock() noexcept;

// A clock that moves only when told to. Its readings may be taken on any
// thread while one other thread moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double wall = 1'700'000'000.0, double monotonic = 1'000.0) noexcept
      : wall_(wall), monotonic_(monotonic) {}

  double wall() const noexcept override { return wall_.load(); }
  double monotonic() const noexcept override { return monotonic_.load(); }

  // Time passes: both readings move forward by `seconds`.
  void advance(double seconds) noexcept {
    wall_.store(wall_.load() + seconds);
    monotonic_.store(monotonic_.load() + seconds);
  }
  // The wall clock alone is set, as an operator or a time service may step
  // it; the monotonic reading does not follow.
  void set_wall(double seconds) noexcept { wall_.store(seconds); }

 private:
  std::atomic<double> wall_;
  std::atomic<double> monotonic_;
};

// The clock a part reads, set after the part is made: a Clock handed by
// reference, which outlives the part. Reads the system's clock until set.
class ClockSlot {
 public:
  ClockSlot& operator=(const Clock& clock) noexcept {
    clock_ = &clock;
    return *this;
  }

  const Clock& operator*() const noexcept { return *clock_; }
  const Clock* operator->() const noexcept { return clock_; }

 private:
  const Clock* clock_ = &system_clock();
};

}  // namespace brindlecoast::core
