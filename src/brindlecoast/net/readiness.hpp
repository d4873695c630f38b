#pragma once
// Readiness of a descriptor that someone else owns (a pipe end, a pidfd), for
// tasks of one loop that do their own non-blocking reads and writes: the
// descriptor is registered with the loop's reactor while this object lives,
// and handed back, never closed, when it goes. Loop thread only.

#include <memory>

#include "brindlecoast/net/task.hpp"

namespace brindlecoast::net {

class Readiness {
 public:
  // `fd` must stay open for as long as this object lives.
  Readiness(Executor executor, int fd);
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Until the descriptor can be read (also at end of file or on an error
  // condition) or written; cancellable. Throws std::system_error when the
  // reactor refuses the descriptor.
  Task<void> readable();
  Task<void> writable();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlecoast::net
