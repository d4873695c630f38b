// The idle release: the store's release runs once per release, the worker
// threads' heaps give back their free tops, a busy worker does not hold the
// release up, and none starts once stopped.
#include "brindlecoast/standalone/server/idle_release.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace brindlecoast::standalone::server {
namespace {

using namespace std::chrono_literals;

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Resident memory of this process, in bytes.
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}
#endif

// Polls `done` on the loop until it holds.
template <typename Done>
net::Task<void> until(Done done) {
  while (!done()) co_await net::sleep_for(1ms);
}

// A worker thread that takes 32 MB in small blocks and frees them leaves
// them as its heap's free top; malloc_trim alone keeps that top, the
// release hands it back.
TEST(IdleRelease, GivesBackAWorkerThreadsHeapTop) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "measures glibc's own heaps";
#else
  constexpr std::size_t kBlock = 8 << 10;
  constexpr std::size_t kBlocks = 4096;  // 32 MB
  hold_heap_between_requests();
  net::EventLoop loop(4);
  IdleRelease release(loop.executor(), {.workers = 4, .release_store = {}});
  long held = 0;
  long after = 0;
  loop.run([&]() -> net::Task<void> {
    std::function<void()> fill = [] {
      std::vector<char*> blocks;
      for (std::size_t i = 0; i < kBlocks; ++i) {
        auto* block = static_cast<char*>(std::malloc(kBlock));
        for (std::size_t at = 0; at < kBlock; at += 4096) static_cast<volatile char*>(block)[at] = 1;
        blocks.push_back(block);
      }
      for (char* block : blocks) std::free(block);
    };
    co_await net::offload(std::move(fill));
    ::malloc_trim(0);
    held = resident_bytes();
    release.start();
    co_await until([&] { return release.rounds() == 1; });
    after = resident_bytes();
    release.stop();
  }());
  EXPECT_LT(after, held - static_cast<long>(kBlock * kBlocks * 3 / 4)) << "held " << held << ", after " << after;
  // The rest of the test program runs with glibc's own threshold.
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
#endif
}

// The same for a thread of long calls (an evaluation's), as the allocator
// counts it: the bytes its heaps hold from the system go down by most of
// what the call freed.
TEST(IdleRelease, GivesBackTheHeapOfAThreadOfLongCalls) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "measures glibc's own heaps";
#else
  constexpr std::size_t kBlock = 8 << 10;
  constexpr std::size_t kBlocks = 4096;  // 32 MB
  hold_heap_between_requests();
  net::EventLoop loop(4);
  IdleRelease release(loop.executor(), {.workers = 4, .long_workers = net::kLongWorkers, .release_store = {}});
  std::size_t held = 0;
  std::size_t after = 0;
  loop.run([&]() -> net::Task<void> {
    std::function<void()> fill = [] {
      std::vector<char*> blocks;
      for (std::size_t i = 0; i < kBlocks; ++i) {
        auto* block = static_cast<char*>(std::malloc(kBlock));
        for (std::size_t at = 0; at < kBlock; at += 4096) static_cast<volatile char*>(block)[at] = 1;
        blocks.push_back(block);
      }
      for (char* block : blocks) std::free(block);
    };
    co_await net::offload_long(std::move(fill));
    ::malloc_trim(0);
    held = mallinfo2().arena;
    release.start();
    co_await until([&] { return release.rounds() == 1; });
    after = mallinfo2().arena;
    release.stop();
  }());
  EXPECT_LT(after + kBlock * kBlocks * 3 / 4, held) << "held " << held << ", after " << after;
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
#endif
}

// What each thread keeps for itself is released on that thread: once for
// every worker and every thread of long calls, never on the loop.
TEST(IdleRelease, ConcurrentEachWorkerThreadReleasesWhatItKeeps) {
  net::EventLoop loop(4);
  std::mutex mutex;
  std::vector<std::thread::id> released_on;
  IdleRelease release(loop.executor(), {.workers = 4,
                                        .long_workers = net::kLongWorkers,
                                        .release_store = {},
                                        .release_thread = [&] {
                                          std::lock_guard lock(mutex);
                                          released_on.push_back(std::this_thread::get_id());
                                        }});
  loop.run([&]() -> net::Task<void> {
    release.start();
    co_await until([&] { return release.rounds() == 1; });
    release.stop();
  }());
  std::lock_guard lock(mutex);
  EXPECT_EQ(released_on.size(), 4 + net::kLongWorkers);
  for (const std::thread::id& thread : released_on) EXPECT_NE(thread, std::this_thread::get_id());
}

// A worker busy with a long call does not hold the release (the others trim
// without it); a second start() while one runs starts nothing, a later one
// does, and none once stopped.
TEST(IdleRelease, ConcurrentReleaseRunsPastABusyWorkerOnceAndStops) {
  net::EventLoop loop(4);
  std::atomic<int> store_releases{0};
  IdleRelease release(loop.executor(), {.workers = 4, .release_store = [&] { ++store_releases; }});
  std::atomic<bool> busy{false};
  std::atomic<bool> let_go{false};
  loop.run([&]() -> net::Task<void> {
    const net::Executor executor = co_await net::current_executor();
    net::spawn(
        executor,
        [&]() -> net::Task<void> {
          std::function<void()> hold = [&] {
            busy = true;
            while (!let_go) std::this_thread::sleep_for(1ms);
          };
          co_await net::offload(std::move(hold));
        },
        [](std::exception_ptr) {});
    co_await until([&] { return busy.load(); });
    release.start();
    release.start();
    co_await until([&] { return release.rounds() == 1; });
    EXPECT_EQ(store_releases.load(), 1);
    let_go = true;
    release.start();
    co_await until([&] { return release.rounds() == 2; });
    release.stop();
    release.start();
  }());
  EXPECT_EQ(store_releases.load(), 2);
  EXPECT_EQ(release.rounds(), 2u);
}

}  // namespace
}  // namespace brindlecoast::standalone::server
