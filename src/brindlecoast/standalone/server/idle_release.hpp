#pragma once
// What the proxy gives back once it has fallen idle: the store's idle
// connections, and the memory the allocator keeps for serving.
//
// While it serves, the allocator keeps every heap's free top (see
// hold_heap_between_requests()). glibc's malloc_trim() hands back the main
// heap's top and the free pages inside every heap, but not the top of a
// thread's own heap: each worker thread of the loop has one, grown to what
// its busiest moment needed, and only a free on that thread, made while the
// trim threshold is low, shrinks it. So a release runs, off the loop:
//   1. the store's release (its idle connections closed, their caches freed);
//   2. on every worker thread at once, what the thread keeps for itself
//      (its tokenizer tables, see release_thread) and one small allocation
//      freed under a low trim threshold and no top pad, so that each
//      thread's heap gives back its top; then the same on the threads of
//      long calls;
//   3. malloc_trim(0), then the serving threshold and pad again.

#include <cstddef>
#include <functional>
#include <memory>

#include "brindlecoast/net/task.hpp"

namespace brindlecoast::standalone::server {

// The allocator's tuning while serving: heap tops kept between requests
// (no brk or madvise per request on the loop) and buffers of up to 4 MB
// taken from the heap rather than mapped each time. A release (below)
// hands back what this keeps. Call once, before the first thread starts.
void hold_heap_between_requests();

class IdleRelease {
 public:
  struct Options {
    // The worker threads of the loop's pool; each is asked to trim its heap.
    std::size_t workers = 8;
    // Likewise the threads of its pool of long calls (zero: none asked).
    std::size_t long_workers = 0;
    // Runs on a worker thread first; may be empty.
    std::function<void()> release_store;
    // Runs on each worker thread (and each thread of long calls), before it
    // trims its heap: what that thread caches for itself; may be empty.
    std::function<void()> release_thread;
  };

  IdleRelease(net::Executor loop, Options options);
  ~IdleRelease();
  IdleRelease(const IdleRelease&) = delete;
  IdleRelease& operator=(const IdleRelease&) = delete;

  // Starts a release on the loop unless one is running. Loop thread only.
  void start();
  // Ends a running release at its next wait (its offloaded steps finish
  // first); start() does nothing afterwards. Loop thread only.
  void stop();

  // Releases that have finished, for tests.
  std::size_t rounds() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brindlecoast::standalone::server
