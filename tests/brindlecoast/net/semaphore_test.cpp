#include "brindlecoast/net/semaphore.hpp"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace {

using namespace brindlecoast::net;
using namespace std::chrono_literals;

TEST(Semaphore, GrantsWaitersInArrivalOrderAndTimesOut) {
  EventLoop loop(1);
  std::vector<int> order;
  loop.run([&]() -> Task<void> {
    Semaphore semaphore(1);
    auto held = semaphore.try_acquire();
    EXPECT_TRUE(held);
    auto waiter = [&](int id, Duration limit) -> Task<void> {
      auto permit = co_await semaphore.acquire(limit);
      order.push_back(permit ? id : -id);
      co_await sleep_for(1ms);
    };
    loop.spawn(waiter(1, 1s));
    loop.spawn(waiter(2, 1s));
    loop.spawn(waiter(3, 20ms));  // gives up before the permit comes back
    co_await sleep_for(60ms);
    held->release();
    co_await sleep_for(50ms);
    EXPECT_EQ(semaphore.available(), 1u);
  }());
  EXPECT_EQ(order, (std::vector<int>{-3, 1, 2}));
}

TEST(Semaphore, OverReleaseIsAFaultAndPermitsMoveToOneOwner) {
  Semaphore semaphore(2);
  EXPECT_THROW(semaphore.release(), std::logic_error);
  auto permit = semaphore.try_acquire();
  Semaphore::Permit moved = std::move(*permit);
  EXPECT_FALSE(permit->held());
  EXPECT_EQ(semaphore.available(), 1u);
  moved.release();
  moved.release();  // a released permit gives nothing back twice
  EXPECT_EQ(semaphore.available(), 2u);
  EXPECT_THROW(Semaphore(0), std::invalid_argument);
}

TEST(Semaphore, ACancelledWaiterLeavesTheQueueAndReturnsAGrantedPermit) {
  EventLoop loop(1);
  loop.run([&]() -> Task<void> {
    Semaphore semaphore(1);
    auto held = semaphore.try_acquire();
    CancelSource cancel;
    bool saw_cancellation = false;
    auto waiter = [&]() -> Task<void> {
      try {
        co_await cancel.run([&]() -> Task<void> { (void)co_await semaphore.acquire(10s); }());
      } catch (const boost::system::system_error&) {
        saw_cancellation = true;
      }
    };
    loop.spawn(waiter());
    co_await sleep_for(10ms);
    EXPECT_EQ(semaphore.waiting(), 1u);
    // The permit is handed over and the waiter cancelled in the same turn:
    // the waiter must give the permit back.
    held->release();
    cancel.cancel();
    co_await sleep_for(20ms);
    EXPECT_TRUE(saw_cancellation);
    EXPECT_EQ(semaphore.waiting(), 0u);
    EXPECT_EQ(semaphore.available(), 1u);
  }());
}

TEST(Tasks, OffloadRunsOnAWorkerAndIsNeverAbandoned) {
  EventLoop loop(2);
  loop.run([&]() -> Task<void> {
    const auto loop_thread = std::this_thread::get_id();
    auto worker_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker_thread, loop_thread);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);

    // Cancelled while the call runs: the call still ends before the task
    // sees the cancellation, so the caller's data stays valid throughout.
    CancelSource cancel;
    bool call_finished = false;
    bool finished_before_return = false;
    // A spawned coroutine lambda must outlive its coroutine: keep it named.
    auto canceller = [&]() -> Task<void> {
      co_await sleep_for(10ms);
      cancel.cancel();
    };
    loop.spawn(canceller());
    try {
      co_await cancel.run([&]() -> Task<void> {
        int local = 0;
        co_await offload([&] {
          std::this_thread::sleep_for(80ms);
          local = 1;
          call_finished = true;
        });
        finished_before_return = local == 1;
        co_await sleep_for(1s);  // cancelled here
      }());
    } catch (const boost::system::system_error&) {
    }
    EXPECT_TRUE(call_finished);
    EXPECT_TRUE(finished_before_return);

    EXPECT_THROW(co_await run_blocking([]() -> int { throw std::runtime_error("worker failure"); }), std::runtime_error);
    EXPECT_FALSE(co_await within(20ms, sleep_for(1s)));
    EXPECT_TRUE(co_await within(1s, sleep_for(1ms)));
    // A task that fails ends the wait at once with its failure.
    auto failing = []() -> Task<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("failed early");
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(co_await within(10s, failing()), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }());
}

// A call that ends after its worker has returned: the task resumes, on the
// loop, only when another thread finishes it; a cancellation meanwhile waits
// for that finish; only the first finish counts, and a failure reaches the
// task whether it is handed to the finish or thrown by the start.
TEST(Tasks, ConcurrentFinishOfAnOffloadResumesOnlyAtItsFinish) {
  EventLoop loop(2);
  std::thread finisher;
  std::atomic<bool> started_returned{false};
  std::atomic<bool> finished{false};
  loop.run([&]() -> Task<void> {
    const auto loop_thread = std::this_thread::get_id();
    CancelSource cancel;
    auto canceller = [&]() -> Task<void> {
      co_await sleep_for(10ms);
      cancel.cancel();
    };
    loop.spawn(canceller());
    bool resumed_after_finish = false;
    try {
      co_await cancel.run([&]() -> Task<void> {
        std::function<void(Finish)> start = [&](Finish finish) {
          finisher = std::thread([&, finish] {
            while (!started_returned.load()) std::this_thread::yield();
            std::this_thread::sleep_for(60ms);  // past the cancellation
            finished = true;
            finish(nullptr);
            finish(std::make_exception_ptr(std::runtime_error("a second finish")));
          });
        };
        co_await offload_finished([&start, &started_returned](Finish finish) {
          start(finish);
          started_returned = true;
        });
        resumed_after_finish = finished.load() && std::this_thread::get_id() == loop_thread;
        co_await sleep_for(1s);  // cancelled here
      }());
      ADD_FAILURE() << "the cancellation was lost";
    } catch (const boost::system::system_error&) {
    }
    EXPECT_TRUE(resumed_after_finish);
    finisher.join();

    // Finished from another thread while the start still runs: the task
    // resumes once, after the start has returned.
    std::atomic<bool> start_returned{false};
    bool resumed_after_start = false;
    std::thread early;
    co_await offload_finished([&](Finish finish) {
      std::atomic<bool> called{false};
      early = std::thread([&called, finish] {
        finish(nullptr);
        called = true;
      });
      while (!called.load()) std::this_thread::yield();
      std::this_thread::sleep_for(20ms);
      start_returned = true;
    });
    resumed_after_start = start_returned.load();
    early.join();
    EXPECT_TRUE(resumed_after_start);

    EXPECT_THROW(co_await offload_finished([](Finish finish) {
      finish(std::make_exception_ptr(std::runtime_error("finished failing")));
    }),
                 std::runtime_error);
    EXPECT_THROW(co_await offload_finished([](Finish) { throw std::invalid_argument("start failed"); }),
                 std::invalid_argument);
  }());
}

TEST(Tasks, AShieldedTaskRunsToItsEndDespiteCancellation) {
  EventLoop loop(1);
  loop.run([&]() -> Task<void> {
    CancelSource cancel;
    bool shielded_done = false;
    auto canceller = [&]() -> Task<void> {
      co_await sleep_for(5ms);
      cancel.cancel();
    };
    loop.spawn(canceller());
    try {
      co_await cancel.run([&]() -> Task<void> {
        co_await shielded([&]() -> Task<void> {
          co_await sleep_for(40ms);
          shielded_done = true;
        }());
        co_await sleep_for(1s);
      }());
    } catch (const boost::system::system_error&) {
    }
    EXPECT_TRUE(shielded_done);
  }());
}

}  // namespace
