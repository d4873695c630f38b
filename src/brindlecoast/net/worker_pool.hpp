#pragma once
// The event loop's worker threads: they run the blocking calls that tasks
// offload, first come first served.
//
// A request hands several calls to the workers one after another, with a
// little loop work in between. A worker that found nothing to do goes on
// looking for a short while before it sleeps, so the next call starts at
// once instead of after a futex wake-up; only one worker at a time looks,
// the others sleep until they are needed.

#include <atomic>
#include <chrono>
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
  // `threads` workers (at least one); the one awake without work looks for
  // more during `look` before it sleeps (zero: never).
  explicit WorkerPool(std::size_t threads, std::chrono::microseconds look = kLook);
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

  // How long the worker awake without work keeps looking by default: longer
  // than the loop's work between two calls of one request.
  static constexpr std::chrono::microseconds kLook{500};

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

  void enqueue(std::unique_ptr<Job> job);
  void work();
  // Waits for a job or the end under `lock`: looks for a while when no other
  // worker does, then sleeps. Null at the end.
  std::unique_ptr<Job> next(std::unique_lock<std::mutex>& lock);

  const std::chrono::microseconds look_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> jobs_;
  // Written under mutex_; `queued_` is read without it by the looking worker.
  std::atomic<std::size_t> queued_{0};
  bool looking_ = false;
  std::size_t sleeping_ = 0;
  bool ending_ = false;
  std::vector<std::thread> threads_;
  std::once_flag joined_;
};

}  // namespace brindlecoast::net
