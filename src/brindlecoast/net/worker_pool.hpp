#pragma once
// The event loop's worker threads: they run the blocking calls that tasks
// offload, first come first served.
//
// A worker without work sleeps on a condition variable and is woken by the
// post that brings it one, so an idle pool takes no processor time; the
// result goes back to the loop as a post to it, which wakes the loop in
// turn. A post wakes a sleeper only when no woken worker is on its way; a
// worker that takes a job and leaves more in the queue than woken workers
// will take wakes the next sleeper, so the wake-ups of a burst of posts fall
// on the workers rather than on the thread that posts. The sleeper woken is
// the one that went to sleep last: a connection's calls, one after another,
// keep landing on the worker whose caches hold what the call before used,
// rather than going round every worker in turn.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace brindlecoast::net {

class WorkerPool {
 public:
  // `threads` workers (at least one).
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `work`, a callable without arguments that throws nothing; it runs
  // on a worker. A job queued once every worker has ended never runs.
  template <class F>
  void post(F work) {
    enqueue(std::make_unique<Held<F>>(std::move(work)));
  }

  // Runs every queued job, then ends the workers and waits for them. Called
  // again, it returns at once.
  void join();

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() noexcept = 0;
  };
  template <class F>
  struct Held final : Job {
    explicit Held(F f) : work(std::move(f)) {}
    void run() noexcept override { work(); }
    F work;
  };

  // A worker's own wake-up, which only the thread that takes it off the
  // idle list signals. Owned by the pool, so that a signal given after
  // the lock is let go never outlives it.
  struct Sleeper {
    std::condition_variable wake;
    bool woken = false;  // under mutex_
  };

  void enqueue(std::unique_ptr<Job> job);
  void work(Sleeper& me);
  // Takes the sleeper that went to sleep last off the idle list and marks
  // it woken; the caller signals it once it has let go of the lock.
  Sleeper* take_sleeper();
  // Waits for a job or the end under `lock`, asleep while there is none.
  // Null at the end. `wake_another`: the caller wakes one more sleeper for
  // the jobs left behind, once it has let go of the lock.
  std::unique_ptr<Job> next(std::unique_lock<std::mutex>& lock, Sleeper& me, Sleeper*& wake_another);

  std::mutex mutex_;
  std::deque<std::unique_ptr<Job>> jobs_;
  // Under mutex_: the workers asleep and not yet woken, the last to sleep
  // at the back, and the workers woken that have not yet woken up.
  std::vector<Sleeper*> idle_;
  std::size_t waking_ = 0;
  std::vector<std::unique_ptr<Sleeper>> sleepers_;  // one per thread
  bool ending_ = false;
  std::vector<std::thread> threads_;
  std::once_flag joined_;
};

}  // namespace brindlecoast::net
