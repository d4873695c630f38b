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
    // A sleeper for each job that no woken worker will take: a worker that
    // runs a job looks at the queue before it sleeps again.
    if (sleeping_ > waking_ && jobs_.size() > waking_) {
      ++waking_;
      wake = true;
    }
  }
  if (wake) wake_.notify_one();
}

std::unique_ptr<WorkerPool::Job> WorkerPool::next(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (!jobs_.empty()) {
      std::unique_ptr<Job> job = std::move(jobs_.front());
      jobs_.pop_front();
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
  while (std::unique_ptr<Job> job = next(lock)) {
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
}

}  // namespace brindlecoast::net
