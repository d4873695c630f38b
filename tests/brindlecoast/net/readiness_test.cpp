/*
 * Drives Readiness over a non-blocking pipe on an event loop: a wait that runs out, one ended by a
 * write, one for room to write and one ended by closing the write end. Readiness only borrows the
 * descriptors, so the test closes both ends itself.
 */
#include "brindlecoast/net/readiness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

namespace brindlecoast::net {
namespace {

TEST(Readiness, WaitsForDataOrEndAndLeavesTheDescriptorOpen) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  EventLoop loop(1);
  bool woke = false;
  loop.run([&]() -> Task<void> {
    Executor executor = co_await current_executor();
    {
      Readiness reader(executor, ends[0]);
      // Nothing to read yet: the wait runs out.
      EXPECT_FALSE(co_await within(std::chrono::milliseconds(50), reader.readable()));
      // The delay lets the wait below start on an empty pipe, so it has to be woken by the write.
      spawn(
          executor,
          [&]() -> Task<void> {
            co_await sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(::write(ends[1], "x", 1), 1);
          },
          [](std::exception_ptr) { ADD_FAILURE() << "writer failed"; });
      co_await reader.readable();
      woke = true;
      Readiness writer(executor, ends[1]);
      co_await writer.writable();
    }
    char byte = 0;
    // Waiting consumed nothing: the byte is still there.
    EXPECT_EQ(::read(ends[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    ::close(ends[1]);
    Readiness reader(executor, ends[0]);
    // The end of file counts as readable.
    EXPECT_TRUE(co_await within(std::chrono::seconds(5), reader.readable()));
  }());
  EXPECT_TRUE(woke);
  // Still ours to close.
  EXPECT_EQ(::fcntl(ends[0], F_GETFD), FD_CLOEXEC);
  ::close(ends[0]);
}

}  // namespace
}  // namespace brindlecoast::net
