// The loop's worker threads: every job runs, whether its worker was asleep
// or busy; join() runs what is queued before it ends; an idle pool sleeps.
#include "brindlecoast/net/worker_pool.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using brindlecoast::net::WorkerPool;
using namespace std::chrono_literals;

// One job at a time, each queued once the one before has run: the one
// connection's pattern, where a job lost between looking and sleeping would
// hang the test.
TEST(WorkerPoolTest, ConcurrentOneAfterAnotherEveryJobRuns) {
  WorkerPool pool(4);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3000; ++i) {
    pool.post([&ran] { ran.fetch_add(1, std::memory_order_release); });
    while (ran.load(std::memory_order_acquire) != i + 1) std::this_thread::yield();
    if (i % 500 == 0) std::this_thread::sleep_for(100us);  // every worker asleep
  }
  EXPECT_EQ(ran.load(), 3000);
}

// Several threads queue at once, more jobs than workers, some jobs queue
// more: join() returns once all of them have run.
TEST(WorkerPoolTest, ConcurrentPostsAllRunBeforeJoinReturns) {
  WorkerPool pool(3);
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
TEST(WorkerPoolTest, ABlockedWorkerDoesNotHoldUpTheNextJob) {
  WorkerPool pool(2);
  std::atomic<bool> release{false};
  std::atomic<bool> second{false};
  pool.post([&] {
    while (!release.load()) std::this_thread::yield();
  });
  pool.post([&] { second = true; });
  while (!second.load()) std::this_thread::yield();
  release = true;
}

// A burst of jobs posted while every worker sleeps runs on all the workers
// at once: the post wakes one, and each woken worker wakes the next for the
// jobs left behind. Each job waits for all of them to have started, so a
// burst left to fewer workers than jobs never gets there.
TEST(WorkerPoolTest, ConcurrentABurstOfPostsWakesEveryWorkerItNeeds) {
  constexpr int kWorkers = 6;
  WorkerPool pool(kWorkers);
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(2ms);  // every worker asleep
    std::atomic<int> started{0};
    std::atomic<int> together{0};
    std::atomic<int> ended{0};
    for (int i = 0; i < kWorkers; ++i) {
      pool.post([&] {
        started.fetch_add(1);
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (started.load() < kWorkers && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        if (started.load() == kWorkers) together.fetch_add(1);
        ended.fetch_add(1);
      });
    }
    while (ended.load() != kWorkers) std::this_thread::sleep_for(100us);
    ASSERT_EQ(together.load(), kWorkers) << "round " << round;
  }
}

// Jobs one at a time with idle gaps, as one connection's calls come: the
// worker that went to sleep last is the one woken, so they keep to the
// worker that ran the job before instead of going round the pool. (A gap
// long enough for that worker to be back asleep; a loaded machine may
// still delay it now and then.)
TEST(WorkerPoolTest, ConcurrentOneAfterAnotherKeepsToTheLastWorker) {
  WorkerPool pool(6);
  constexpr int kJobs = 100;
  std::mutex mutex;
  std::map<std::thread::id, int> ran_on;
  std::atomic<int> ran{0};
  for (int i = 0; i < kJobs; ++i) {
    pool.post([&] {
      {
        std::lock_guard lock(mutex);
        ++ran_on[std::this_thread::get_id()];
      }
      ran.fetch_add(1, std::memory_order_release);
    });
    while (ran.load(std::memory_order_acquire) != i + 1) std::this_thread::sleep_for(20us);
    std::this_thread::sleep_for(2ms);
  }
  int most = 0;
  for (const auto& [thread, jobs] : ran_on) most = std::max(most, jobs);
  // Going round six workers would give each about 17.
  EXPECT_GE(most, kJobs * 8 / 10) << ran_on.size() << " workers ran them";
}

std::chrono::microseconds cpu_time(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Jobs one at a time with idle gaps between them, as a quiet connection
// sends them: the workers sleep through the gaps instead of looking for work
// (a worker that looked half a millisecond after each job would spend some
// 100 ms of processor time here). The processor time of the process less
// the test's own thread is the pool's.
TEST(WorkerPoolTest, ConcurrentIdleWorkersSleepBetweenJobs) {
  WorkerPool pool(4);
  std::atomic<int> ran{0};
  auto one = [&](int i) {
    pool.post([&ran] { ran.fetch_add(1, std::memory_order_release); });
    while (ran.load(std::memory_order_acquire) != i + 1) std::this_thread::sleep_for(50us);
  };
  one(0);
  const auto before = cpu_time(RUSAGE_SELF) - cpu_time(RUSAGE_THREAD);
  constexpr int kJobs = 200;
  for (int i = 1; i <= kJobs; ++i) {
    one(i);
    std::this_thread::sleep_for(1ms);
  }
  const auto pool_time = cpu_time(RUSAGE_SELF) - cpu_time(RUSAGE_THREAD) - before;
  EXPECT_EQ(ran.load(), kJobs + 1);
  // A wake-up, a job and going back to sleep cost some microseconds each.
  EXPECT_LT(pool_time, kJobs * 100us) << pool_time.count() << " us";
}

}  // namespace
