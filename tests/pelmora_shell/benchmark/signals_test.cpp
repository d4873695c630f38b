// Stopping a replay on a signal: while the object lives a signal only asks
// to stop; afterwards each signal is handled as it was before.

#include "pelmora_shell/benchmark/signals.hpp"

#include <signal.h>

#include <gtest/gtest.h>

namespace {

namespace bench = pelmora_shell::benchmark;

struct sigaction disposition(int signal) {
  struct sigaction now {};
  sigaction(signal, nullptr, &now);
  return now;
}

TEST(StopOnSignal, AsksWhileAliveAndLeavesTheDispositionsItFound) {
  // An ignored SIGINT, as a job started in the background has it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction original_int {};
  ASSERT_EQ(sigaction(SIGINT, &ignore, &original_int), 0);
  const struct sigaction original_term = disposition(SIGTERM);
  {
    const bench::StopOnSignal signals;
    EXPECT_FALSE(signals.asked());
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_TRUE(signals.asked());
  }
  EXPECT_EQ(disposition(SIGINT).sa_handler, SIG_IGN);
  EXPECT_EQ(disposition(SIGTERM).sa_handler, original_term.sa_handler);
  ASSERT_EQ(sigaction(SIGINT, &original_int, nullptr), 0);
}

}  // namespace
