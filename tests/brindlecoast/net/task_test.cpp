#include "brindlecoast/net/task.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace brindlecoast::net;
using namespace std::chrono_literals;

Task<void> failing(std::string message) {
  co_await sleep_for(1ms);
  throw std::runtime_error(message);
}

Task<void> completing(int& done) {
  co_await sleep_for(1ms);
  ++done;
}

TEST(Spawn, ReportsAFailureOnceOnTheLoopAndACompletionNever) {
  EventLoop loop(1);
  std::vector<std::string> reported;
  std::vector<std::thread::id> reported_on;
  int done = 0;
  std::thread::id loop_thread;
  auto note = [&](std::exception_ptr error) {
    reported.push_back(describe(error));
    reported_on.push_back(std::this_thread::get_id());
  };
  loop.run([&]() -> Task<void> {
    loop_thread = std::this_thread::get_id();
    const Executor executor = co_await current_executor();
    spawn(executor, failing("store gone"), note);
    spawn(executor, completing(done), note);
    // A failure thrown before the task's first suspension takes the same way.
    spawn(executor, []() -> Task<void> { throw std::logic_error("at once"); }, note);
    co_await sleep_for(20ms);
  }());
  EXPECT_EQ(done, 1);
  EXPECT_EQ(reported, (std::vector<std::string>{"at once", "store gone"}));
  for (const std::thread::id& id : reported_on) EXPECT_EQ(id, loop_thread);
}

TEST(Spawn, KeepsTheCapturesOfItsFunctionAliveUntilTheTaskEnds) {
  EventLoop loop(1);
  std::string seen;
  loop.run([&]() -> Task<void> {
    const Executor executor = co_await current_executor();
    {
      auto text = std::make_shared<std::string>("kept");
      spawn(
          executor,
          [text, &seen]() -> Task<void> {
            co_await sleep_for(5ms);
            seen = *text;
          },
          [](std::exception_ptr) {});
    }
    co_await sleep_for(20ms);
  }());
  EXPECT_EQ(seen, "kept");
}

TEST(Spawn, AHandlerThatThrowsStopsNeitherTheLoopNorOtherTasks) {
  EventLoop loop(1);
  int done = 0;
  EXPECT_NO_THROW(loop.run([&]() -> Task<void> {
    const Executor executor = co_await current_executor();
    spawn(executor, failing("first"), [](std::exception_ptr error) { std::rethrow_exception(error); });
    spawn(executor, completing(done), [](std::exception_ptr) {});
    co_await sleep_for(20ms);
  }()));
  EXPECT_EQ(done, 1);
}

TEST(Spawn, RefusesATaskWithoutAHandler) {
  EventLoop loop(1);
  EXPECT_THROW(spawn(loop.executor(), failing("lost"), ErrorHandler()), std::invalid_argument);
}

// Tasks spawned from many threads, failing on a worker: each failure reaches
// its handler once, and always on the loop thread, so the handler may touch
// loop state without a lock (ThreadSanitizer checks the counters below).
TEST(Spawn, ConcurrentSpawnsFromManyThreadsReportEachFailureOnTheLoop) {
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  EventLoop loop(4);
  int failures = 0;
  int completions = 0;
  loop.run([&]() -> Task<void> {
    const Executor executor = co_await current_executor();
    auto offloaded_failure = []() -> Task<void> {
      co_await offload([] { throw std::runtime_error("worker"); });
    };
    auto offloaded_success = [&completions]() -> Task<void> {
      co_await offload([] {});
      ++completions;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, executor] {
        for (int i = 0; i < kEach; ++i) {
          if (i % 2 == 0) {
            spawn(executor, offloaded_failure, [&failures](std::exception_ptr error) {
              if (describe(error) == "worker") ++failures;
            });
          } else {
            spawn(executor, offloaded_success, [](std::exception_ptr) { ADD_FAILURE() << "a completed task failed"; });
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int waited = 0; failures + completions < kThreads * kEach && waited < 5000; ++waited) {
      co_await sleep_for(1ms);
    }
  }());
  EXPECT_EQ(failures, kThreads * kEach / 2);
  EXPECT_EQ(completions, kThreads * kEach / 2);
}

}  // namespace

namespace long_calls {

using namespace std::chrono_literals;
using brindlecoast::net::EventLoop;
using brindlecoast::net::Task;

// Polls `done` on the loop until it holds, for ten seconds at most.
template <typename Done>
Task<void> until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) co_await brindlecoast::net::sleep_for(1ms);
}

// Long calls run on their own threads: with the loop's one worker free, a
// short call goes on while long ones wait for each other (each long call
// here waits for the short one, and would wait in vain on the worker it
// took), and no more than kLongWorkers of them run at once.
TEST(OffloadLong, ConcurrentLongCallsNeverTakeTheLoopsWorkers) {
  EventLoop loop(1);
  std::atomic<bool> short_ran{false};
  std::atomic<int> running{0}, most{0}, done{0}, starved{0};
  std::atomic<bool> release{false};
  constexpr int kLong = 5;
  loop.run([&]() -> Task<void> {
    const auto executor = co_await brindlecoast::net::current_executor();
    for (int i = 0; i < kLong; ++i) {
      brindlecoast::net::spawn(
          executor,
          [&]() -> Task<void> {
            co_await brindlecoast::net::run_long([&] {
              const int now = running.fetch_add(1) + 1;
              for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
              }
              const auto deadline = std::chrono::steady_clock::now() + 10s;
              while (!(short_ran.load() && release.load()) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(100us);
              }
              if (!short_ran.load()) ++starved;
              running.fetch_sub(1);
            });
            ++done;
          },
          [](std::exception_ptr) {});
    }
    co_await until([&] { return running.load() == static_cast<int>(brindlecoast::net::kLongWorkers); });
    co_await brindlecoast::net::run_blocking([&] { short_ran = true; });
    release = true;
    co_await until([&] { return done.load() == kLong; });
  }());
  EXPECT_EQ(starved.load(), 0);
  EXPECT_EQ(most.load(), static_cast<int>(brindlecoast::net::kLongWorkers));
}

}  // namespace long_calls
