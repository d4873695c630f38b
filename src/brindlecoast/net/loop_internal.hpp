#pragma once
// The event loop's insides, shared by the kit's own sources.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

#include "brindlecoast/net/task.hpp"
#include "brindlecoast/net/worker_pool.hpp"

namespace brindlecoast::net {

struct EventLoop::Impl {
  explicit Impl(std::size_t workers) : context(1), pool(workers) {}
  boost::asio::io_context context;
  WorkerPool pool;
  // The pool of long calls (offload_long), made by the first of them on the
  // loop thread.
  std::unique_ptr<WorkerPool> long_pool;
};

// Lets a task find its loop from its executor.
struct LoopService : boost::asio::execution_context::service {
  using key_type = LoopService;
  static inline boost::asio::execution_context::id id;
  explicit LoopService(boost::asio::execution_context& context) : service(context) {}
  void shutdown() override {}
  EventLoop* loop = nullptr;
};

EventLoop& loop_of(const Executor& executor);

}  // namespace brindlecoast::net
