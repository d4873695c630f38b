#include "brindlecoast/net/worker_pool.hpp"

namespace brindlecoast::net {

namespace {

// Between two looks at the queue the looking worker offers its core to any
// other thread ready to run on it.
inline void relax() noexcept { std::this_thread::yield(); }

}  // namespace

WorkerPool::WorkerPool(std::size_t threads, std::chrono::microseconds look) : look_(look) {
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
    queued_.store(jobs_.size(), std::memory_order_release);
    // The looking worker takes the first job; a sleeper is woken for each
    // job beyond it.
    wake = sleeping_ > 0 && jobs_.size() > (looking_ ? 1U : 0U);
  }
  if (wake) wake_.notify_one();
}

std::unique_ptr<WorkerPool::Job> WorkerPool::next(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (!jobs_.empty()) {
      std::unique_ptr<Job> job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
      return job;
    }
    if (ending_) return nullptr;
    if (!looking_ && look_.count() > 0) {
      looking_ = true;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + look_;
      for (unsigned turn = 1; queued_.load(std::memory_order_acquire) == 0; ++turn) {
        relax();
        if (turn % 8 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      lock.lock();
      looking_ = false;
      if (!jobs_.empty() || ending_) continue;
    }
    ++sleeping_;
    wake_.wait(lock);
    --sleeping_;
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
