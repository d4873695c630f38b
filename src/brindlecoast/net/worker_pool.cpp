#include "brindlecoast/net/worker_pool.hpp"

namespace brindlecoast::net {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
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
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  });
}

void WorkerPool::enqueue(std::unique_ptr<Job> job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // One sleeper at a time: while a woken worker is on its way, the jobs
    // queued meanwhile are its to hand on (see next()), so a burst of posts
    // from the loop costs the loop one wake-up, not one per job. A worker
    // that runs a job looks at the queue before it sleeps again.
    if (sleeping_ > waking_ && waking_ == 0) {
      ++waking_;
      wake = true;
    }
  }
  if (wake) wake_.notify_one();
}

std::unique_ptr<WorkerPool::Job> WorkerPool::next(std::unique_lock<std::mutex>& lock, bool& wake_another) {
  for (;;) {
    if (!jobs_.empty()) {
      std::unique_ptr<Job> job = std::move(jobs_.front());
      jobs_.pop_front();
      // Jobs left that no woken worker will take: one more sleeper woken,
      // who does the same in turn.
      wake_another = jobs_.size() > waking_ && sleeping_ > waking_;
      if (wake_another) ++waking_;
      return job;
    }
    if (ending_) return nullptr;
    ++sleeping_;
    wake_.wait(lock);
    --sleeping_;
    // Woken by a post, by the end, or spuriously: one wake-up fewer owed.
    if (waking_ > 0) --waking_;
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  bool wake_another = false;
  while (std::unique_ptr<Job> job = next(lock, wake_another)) {
    lock.unlock();
    if (wake_another) wake_.notify_one();
    job->run();
    job.reset();
    lock.lock();
  }
}

}  // namespace brindlecoast::net
