// Broker operations that overlap on the one loop: waits that take turns,
// starts that race for the cap, starts that their caller withdraws.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "jobs_support.hpp"

namespace jobs_test {
namespace {

namespace net = brindlecoast::net;

// Starts `make` as a task of its own; `left` counts down when it ends.
void start_task(net::Executor executor, std::function<Task<void>()> make, int& left, net::Event& ended) {
  // make is copied into the task, but left and ended are references, so the caller must keep both
  // alive until left reaches 0.
  net::spawn(
      executor,
      [make, &left, &ended]() -> Task<void> {
        try {
          co_await make();
        } catch (const std::exception& failure) {
          // Reporting the exception here, without passing it on, lets the countdown below still
          // happen; otherwise the waiting test would hang.
          ADD_FAILURE() << failure.what();
        }
        // Counting comes before the notification, so that the woken test finds the new value when
        // it checks left again.
        --left;
        ended.notify();
      },
      [](std::exception_ptr) {});
}

TEST(JobsConcurrent, FourWaitsOnOneJobHandOutEachByteOnce) {
  TempRoot root;
  std::string expected;
  // The numbers come to 10,088,896 bytes, at least 154 slices of 64 KiB for the four waits to
  // share.
  for (int i = 1; i <= 1400000; ++i) expected += std::to_string(i) + "\n";
  std::string joined;
  with_broker(root.path(), [&](Broker& broker) -> Task<void> {
    Json started = co_await broker.start(command("seq", "1", "1400000"), ".", 0);
    const std::string id = started.at("job_id").as_string();
    // Even with a wait of 0 the start's report may carry output, and those bytes are not handed
    // out again.
    joined = started.at("stdout").as_string();
    net::Executor executor = co_await net::current_executor();
    net::Event ended(executor);
    int left = 4;
    for (int w = 0; w < 4; ++w) {
      start_task(
          executor,
          [&]() -> Task<void> {
            while (true) {
              Json report = co_await broker.wait(id, 5);
              // No lock is needed on the one loop, but the order counts: joined matches only if
              // the waits resume in the order of their slices.
              joined += report.at("stdout").as_string();
              // An empty slice from a running job just means that the wait ran out, so the task
              // goes on until the job has ended and nothing is left.
              if (!report.at("more_output").as_bool() && report.at("state").as_string() != "running") co_return;
            }
          },
          left, ended);
    }
    while (left > 0) co_await ended.wait();
  });
  EXPECT_EQ(joined.size(), expected.size());
  // Compared as a plain bool because EXPECT_EQ would print both ten-megabyte strings on a
  // mismatch.
  EXPECT_TRUE(joined == expected);
}

TEST(JobsConcurrent, SixteenStartsAtOnceKeepTheCapAndEndWithTheBroker) {
  TempRoot root;
  std::set<pid_t> pids;
  int refused = 0;
  with_broker(root.path(), [&](Broker& broker) -> Task<void> {
    net::Executor executor = co_await net::current_executor();
    net::Event ended(executor);
    int left = 17;
    for (int i = 0; i < 17; ++i) {
      start_task(
          executor,
          [&]() -> Task<void> {
            std::string message;
            try {
              // exec keeps the shell's pid, so the number printed is that of the sleep which has
              // to be gone in the end.
              Json report = co_await broker.start(command("sh", "-c", "echo $$; exec sleep 1000"), ".", 5);
              pids.insert(std::stoi(report.at("stdout").as_string()));
            } catch (const std::exception& failure) {
              message = failure.what();
            }
            // Other failures, such as a report without a pid, land in message too and fail this
            // comparison.
            if (!message.empty()) {
              EXPECT_EQ(message, "16 retained jobs maximum; release finished jobs first");
              ++refused;
            }
          },
          left, ended);
    }
    while (left > 0) co_await ended.wait();
    EXPECT_EQ(broker.size(), 16u);
  });
  EXPECT_EQ(pids.size(), 16u);
  EXPECT_EQ(refused, 1);
  // No job was released or cancelled, so the processes must have ended together with the broker.
  for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
}

TEST(JobsConcurrent, AWithdrawnStartLeavesNoProcessAndNoJob) {
  TempRoot root;
  // Withdrawn before the spawn could run, and while the first collect waits.
  for (int delay_ms : {0, 300}) {
    SCOPED_TRACE(delay_ms);
    const fs::path pid_file = root.path() / ("pid-" + std::to_string(delay_ms));
    with_broker(root.path(), [&](Broker& broker) -> Task<void> {
      net::CancelSource source;
      net::Executor executor = co_await net::current_executor();
      net::Event ended(executor);
      int left = 1;
      start_task(
          executor,
          [&]() -> Task<void> {
            try {
              co_await source.run([&]() -> Task<void> {
                co_await broker.start(command("sh", "-c", "echo $$ > " + pid_file.string() + "; exec sleep 1000"), ".", 50);
                // The script prints nothing and sleeps on while the start waits up to 50 seconds,
                // so a return before the withdrawal is a failure.
                ADD_FAILURE() << "the start returned";
              }());
            } catch (...) {
              EXPECT_TRUE(net::is_cancellation(std::current_exception()));
            }
          },
          left, ended);
      co_await net::sleep_for(std::chrono::milliseconds(delay_ms));
      source.cancel();
      while (left > 0) co_await ended.wait();
      EXPECT_EQ(broker.size(), 0u);
    });
    // With no delay the script may not have run, so a missing or empty file is accepted; a pid
    // that was written must be gone.
    if (fs::exists(pid_file)) {
      pid_t pid = 0;
      std::ifstream(pid_file) >> pid;
      if (pid > 0) {
        EXPECT_TRUE(gone(pid)) << pid;
      }
    }
  }
}

}  // namespace
}  // namespace jobs_test
