#pragma once
// A bounded semaphore for tasks of one event loop: permits go to waiters in
// arrival order, a wait can be bounded in time, and giving back more permits
// than were taken is a fault that raises at once. A permit is a move-only
// object, so one owner at a time holds it and the last owner gives it back:
// a request can hand its permit to the streamed reply that outlives it.
//
// Not thread-safe: every call happens on the loop thread.

#include <cstddef>
#include <deque>
#include <optional>
#include <stdexcept>

#include "brindlecoast/net/task.hpp"

namespace brindlecoast::net {

class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    bool held() const noexcept { return owner_ != nullptr; }
    // Gives the permit back now; nothing happens when it is not held.
    void release() noexcept;

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Semaphore* owner_ = nullptr;
  };

  // Throws std::invalid_argument when `permits` is 0.
  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit when one is free and nobody waits; nothing otherwise.
  std::optional<Permit> try_acquire();

  // Waits at most `timeout` for a permit, in arrival order; nothing when
  // none came in time. A task cancelled while waiting leaves the queue (and
  // gives back a permit that was granted to it at the same moment) and sees
  // the cancellation.
  Task<std::optional<Permit>> acquire(Duration timeout);

  // Gives one permit back (to the first waiter when there is one). Throws
  // std::logic_error when every permit is already free.
  void release();

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t available() const noexcept { return available_; }
  std::size_t waiting() const noexcept { return waiters_.size(); }

 private:
  struct Waiter;
  std::size_t capacity_;
  std::size_t available_;
  std::deque<Waiter*> waiters_;
};

// Mutual exclusion among tasks, in arrival order (a one-permit semaphore
// without a time limit on the wait).
class AsyncMutex {
 public:
  AsyncMutex() : semaphore_(1) {}
  using Guard = Semaphore::Permit;
  Task<Guard> lock();

 private:
  Semaphore semaphore_;
};

}  // namespace brindlecoast::net
