#include "brindlecoast/service/resilience.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/service/storage/denied.hpp"

namespace brindlecoast::service::resilience {
namespace {

// Sets the clock's monotonic reading to `t` (forward or back).
void at(core::ManualClock& clock, double t) { clock.advance(t - clock.monotonic()); }

bool admitted(CircuitBreaker& b, const std::string& key) {
  try {
    b.admit(key);
    return true;
  } catch (const storage::Denied& d) {
    EXPECT_EQ(d.code(), "upstream_circuit_open");
    EXPECT_EQ(d.status(), 503);
    EXPECT_STREQ(d.what(), "upstream_circuit_open");
    return false;
  }
}

TEST(CircuitBreaker, SwitchedOffAtThresholdZero) {
  CircuitBreaker b;
  for (int i = 0; i < 100; ++i) b.outcome("k", false);
  EXPECT_TRUE(admitted(b, "k"));
  EXPECT_EQ(b.size(), 0u);
}

TEST(CircuitBreaker, OpensProbesAndCloses) {
  core::ManualClock clock(0, 0);
  CircuitBreaker b(1, 10, clock);
  at(clock, 100);
  b.outcome("k", false);
  at(clock, 105);
  EXPECT_FALSE(admitted(b, "k"));
  at(clock, 110);
  EXPECT_TRUE(admitted(b, "k"));   // the probe
  EXPECT_FALSE(admitted(b, "k"));  // its one probe is out
  EXPECT_TRUE(admitted(b, "other"));
  b.outcome("k", true);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_TRUE(admitted(b, "k"));

  // A failing probe reopens the key until its cooldown has passed again.
  b.outcome("k", false);
  at(clock, 120);
  EXPECT_TRUE(admitted(b, "k"));
  at(clock, 111 + 10);
  b.outcome("k", false);
  at(clock, 130);
  EXPECT_FALSE(admitted(b, "k"));
  at(clock, 131);
  EXPECT_TRUE(admitted(b, "k"));
}

TEST(CircuitBreaker, CountsFailuresSinceTheLastSuccess) {
  core::ManualClock clock(0, 0);
  CircuitBreaker b(3, 10, clock);
  b.outcome("k", false);
  b.outcome("k", false);
  b.outcome("k", true);
  b.outcome("k", false);
  b.outcome("k", false);
  EXPECT_TRUE(admitted(b, "k"));
  at(clock, 50);
  b.outcome("k", false);  // third: open from 50
  at(clock, 55);
  b.outcome("k", false);  // past the threshold: opened renewed to 55
  at(clock, 62);
  EXPECT_FALSE(admitted(b, "k"));
  at(clock, 65);
  EXPECT_TRUE(admitted(b, "k"));
  // A failure of a request admitted before the circuit opened clears the
  // probe and renews the cooldown.
  b.outcome("k", false);
  EXPECT_FALSE(admitted(b, "k"));
  at(clock, 75);
  EXPECT_TRUE(admitted(b, "k"));
  // A success for a key without an entry, and a refusal, change nothing.
  b.outcome("fresh", true);
  EXPECT_EQ(b.size(), 1u);
}

TEST(CircuitBreaker, FullTableEvictsOnlyWhatMayBeForgotten) {
  core::ManualClock clock(0, 0);
  const auto filled = [&](bool half_open) {
    auto b = std::make_unique<CircuitBreaker>(1, 10, clock, 2);
    at(clock, 100);
    b->outcome("a", false);
    b->outcome("b", false);
    at(clock, 110);
    EXPECT_TRUE(admitted(*b, "b"));  // b probing
    at(clock, 105);
    b->outcome("a", false);  // a open within its cooldown
    if (half_open) {
      b->outcome("b", false);  // b open again from 105
      at(clock, 116);         // a and b half-open
    }
    return b;
  };
  auto probing = filled(false);
  probing->outcome("c", false);
  EXPECT_TRUE(admitted(*probing, "c"));  // not recorded
  EXPECT_EQ(probing->size(), 2u);
  probing->outcome("a", false);  // an existing key is still recorded
  EXPECT_FALSE(admitted(*probing, "a"));

  auto half = filled(true);
  half->outcome("c", false);
  EXPECT_EQ(half->size(), 1u);
  EXPECT_FALSE(admitted(*half, "c"));

  // Counting keys below the threshold expire once the clock passes the cooldown.
  CircuitBreaker counting(5, 10, clock, 2);
  at(clock, 9);
  counting.outcome("x", false);
  counting.outcome("y", false);
  counting.outcome("z", false);
  EXPECT_EQ(counting.size(), 2u);
  at(clock, 10);
  counting.outcome("z", false);
  EXPECT_EQ(counting.size(), 1u);
}

TEST(CircuitBreaker, ReleasedProbeLetsTheNextRequestProbe) {
  core::ManualClock clock(0, 0);
  CircuitBreaker b(1, 10, clock);
  b.outcome("k", false);
  at(clock, 10);
  const std::uint64_t ticket = b.admit("k");
  EXPECT_NE(ticket, 0u);
  EXPECT_FALSE(admitted(b, "k"));
  b.release("k", ticket);
  const std::uint64_t second = b.admit("k");
  EXPECT_NE(second, 0u);
  b.release("k", ticket);  // an old ticket gives back nothing
  EXPECT_FALSE(admitted(b, "k"));
  b.outcome("k", false);
  b.release("k", second);  // the outcome already ended this probe
  EXPECT_FALSE(admitted(b, "k"));
  EXPECT_EQ(b.admit("healthy"), 0u);
  b.release("healthy", 0);
}

TEST(CircuitBreaker, TableStaysBoundedUnderManyFailingKeys) {
  core::ManualClock clock(0, 0);
  CircuitBreaker b(1, 10, clock);
  for (int i = 0; i < 10000; ++i) b.outcome("scope-" + std::to_string(i), false);
  EXPECT_EQ(b.size(), 4096u);
  EXPECT_TRUE(admitted(b, "scope-9999"));
  EXPECT_FALSE(admitted(b, "scope-0"));
}

TEST(CircuitBreaker, ConcurrentAdmitsAndOutcomes) {
  CircuitBreaker b(2, 0.001, core::system_clock(), 64);
  std::atomic<int> probes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&b, &probes, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = "k" + std::to_string((i + t) % 80);
        try {
          const std::uint64_t ticket = b.admit(key);
          if (ticket != 0) {
            probes.fetch_add(1);
            if (i % 7 == 0) {
              b.release(key, ticket);
              continue;
            }
          }
        } catch (const storage::Denied&) {
          continue;
        }
        b.outcome(key, (i * 31 + t) % 3 == 0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(b.size(), 64u);
  EXPECT_GT(probes.load(), 0);
}

}  // namespace
}  // namespace brindlecoast::service::resilience
