// The loop's worker threads: every job runs, whether a worker was looking
// for it, asleep, or busy; join() runs what is queued before it ends.
#include "brindlecoast/net/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using brindlecoast::net::WorkerPool;
using namespace std::chrono_literals;

// No look (every job wakes a sleeper), a look that ends between two jobs
// (the looking worker falls asleep while jobs keep coming), and the default.
class WorkerPoolTest : public ::testing::TestWithParam<std::chrono::microseconds> {};

// One job at a time, each queued once the one before has run: the one
// connection's pattern, where a job lost between looking and sleeping would
// hang the test.
TEST_P(WorkerPoolTest, ConcurrentOneAfterAnotherEveryJobRuns) {
  WorkerPool pool(4, GetParam());
  std::atomic<int> ran{0};
  for (int i = 0; i < 3000; ++i) {
    pool.post([&ran] { ran.fetch_add(1, std::memory_order_release); });
    while (ran.load(std::memory_order_acquire) != i + 1) std::this_thread::yield();
    if (i % 500 == 0) std::this_thread::sleep_for(GetParam() + 100us);  // let the looking worker sleep
  }
  EXPECT_EQ(ran.load(), 3000);
}

// Several threads queue at once, more jobs than workers, some jobs queue
// more: join() returns once all of them have run.
TEST_P(WorkerPoolTest, ConcurrentPostsAllRunBeforeJoinReturns) {
  WorkerPool pool(3, GetParam());
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        pool.post([&pool, &ran, i] {
          ran.fetch_add(1);
          if (i % 50 == 0) pool.post([&ran] { ran.fetch_add(1); });
        });
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  pool.join();
  EXPECT_EQ(ran.load(), 4 * 500 + 4 * 10);
  pool.join();  // a second join returns at once
}

// While one job blocks its worker, the next runs on another: a worker busy
// with a long call never holds up the queue.
TEST_P(WorkerPoolTest, ABlockedWorkerDoesNotHoldUpTheNextJob) {
  WorkerPool pool(2, GetParam());
  std::atomic<bool> release{false};
  std::atomic<bool> second{false};
  pool.post([&] {
    while (!release.load()) std::this_thread::yield();
  });
  pool.post([&] { second = true; });
  while (!second.load()) std::this_thread::yield();
  release = true;
}

INSTANTIATE_TEST_SUITE_P(Looks, WorkerPoolTest, ::testing::Values(0us, 20us, WorkerPool::kLook),
                         [](const auto& info) { return "look" + std::to_string(info.param.count()) + "us"; });

}  // namespace
