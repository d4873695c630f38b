/*
 * Checks that the system clock is one shared object that tracks epoch time and never steps back in
 * its monotonic reading, and that a manual clock moves just through advance and set_wall. A last
 * test reads the manual clock on one thread while another advances it.
 */
#include "brindlecoast/core/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace core = brindlecoast::core;

namespace {

TEST(Clock, TheSystemClockReadsTheEpochAndAMonotonicOrigin) {
  const core::Clock& clock = core::system_clock();
  EXPECT_EQ(&clock, &core::system_clock());
  const double expected =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Five seconds allow for the delay between the two separate readings.
  EXPECT_LT(std::abs(clock.wall() - expected), 5.0);
  double last = clock.monotonic();
  for (int i = 0; i < 1000; ++i) {
    const double now = clock.monotonic();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(Clock, AManualClockMovesOnlyWhenTold) {
  core::ManualClock clock(1'000'000.0, 50.0);
  const core::Clock& reading = clock;
  EXPECT_EQ(reading.wall(), 1'000'000.0);
  EXPECT_EQ(reading.monotonic(), 50.0);
  clock.advance(1.5);
  EXPECT_EQ(reading.wall(), 1'000'001.5);
  EXPECT_EQ(reading.monotonic(), 51.5);
  // A step of the wall clock, backwards here, leaves the monotonic reading.
  clock.set_wall(999'000.0);
  EXPECT_EQ(reading.wall(), 999'000.0);
  EXPECT_EQ(reading.monotonic(), 51.5);
}

TEST(Clock, AManualClockIsReadOnOtherThreadsWhileMovedConcurrent) {
  core::ManualClock clock(0.0, 0.0);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    double last = 0;
    while (!done) {
      const double now = clock.monotonic();
      EXPECT_GE(now, last);
      last = now;
    }
  });
  for (int i = 0; i < 10'000; ++i) clock.advance(0.25);
  done = true;
  reader.join();
  // 0.25 is a power of two, so 10,000 additions are exact and equality is a fair test.
  EXPECT_EQ(clock.monotonic(), 2'500.0);
}

}  // namespace
