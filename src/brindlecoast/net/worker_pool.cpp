#include "brindlecoast/net/worker_pool.hpp"

namespace brindlecoast::net {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  sleepers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) sleepers_.push_back(std::make_unique<Sleeper>());
  idle_.reserve(threads);
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { work(*sleepers_[i]); });
  } catch (...) {
    join();
    throw;
  }
}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::join() {
  std::call_once(joined_, [this] {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
      while (Sleeper* sleeper = take_sleeper()) sleeper->wake.notify_one();
    }
    for (std::thread& thread : threads_) thread.join();
  });
}

WorkerPool::Sleeper* WorkerPool::take_sleeper() {
  if (idle_.empty()) return nullptr;
  Sleeper* sleeper = idle_.back();
  idle_.pop_back();
  sleeper->woken = true;
  ++waking_;
  return sleeper;
}

void WorkerPool::enqueue(std::unique_ptr<Job> job) {
  Sleeper* wake = nullptr;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // One sleeper at a time: while a woken worker is on its way, the jobs
    // queued meanwhile are its to hand on (see next()), so a burst of posts
    // from the loop costs the loop one wake-up, not one per job. A worker
    // that runs a job looks at the queue before it sleeps again.
    if (waking_ == 0 && !ending_) wake = take_sleeper();
  }
  if (wake != nullptr) wake->wake.notify_one();
}

std::unique_ptr<WorkerPool::Job> WorkerPool::next(std::unique_lock<std::mutex>& lock, Sleeper& me,
                                                  Sleeper*& wake_another) {
  for (;;) {
    if (!jobs_.empty()) {
      std::unique_ptr<Job> job = std::move(jobs_.front());
      jobs_.pop_front();
      // Jobs left that no woken worker will take: one more sleeper woken,
      // who does the same in turn.
      wake_another = jobs_.size() > waking_ ? take_sleeper() : nullptr;
      return job;
    }
    if (ending_) return nullptr;
    me.woken = false;
    idle_.push_back(&me);
    // Only the thread that took this worker off the idle list sets woken:
    // a spurious wake-up goes back to sleep.
    while (!me.woken) me.wake.wait(lock);
    --waking_;
  }
}

void WorkerPool::work(Sleeper& me) {
  std::unique_lock lock(mutex_);
  Sleeper* wake_another = nullptr;
  while (std::unique_ptr<Job> job = next(lock, me, wake_another)) {
    lock.unlock();
    if (wake_another != nullptr) wake_another->wake.notify_one();
    job->run();
    job.reset();
    lock.lock();
  }
}

}  // namespace brindlecoast::net
