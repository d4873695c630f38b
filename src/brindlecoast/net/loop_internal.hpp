#pragma once
// The event loop's insides, shared by the kit's own sources.

#include <memory>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include "brindlecoast/net/task.hpp"
#include "brindlecoast/net/worker_pool.hpp"

namespace brindlecoast::net {

struct EventLoop::Impl {
  Impl(std::size_t workers, std::size_t waiting)
      : context(1), pool(workers), waiting_pool(waiting == 0 ? nullptr : std::make_unique<WorkerPool>(waiting)) {}
  boost::asio::io_context context;
  WorkerPool pool;
  // The pool of calls that mostly wait; null: they share `pool`.
  std::unique_ptr<WorkerPool> waiting_pool;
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
