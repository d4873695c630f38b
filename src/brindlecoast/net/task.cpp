/*
 * Runs tasks on one Asio context and sends blocking calls to worker pools. The offload calls,
 * shielded() and CancelSource::run() share one pattern: the task suspends in
 * await_uncancellable(), the other side stores its failure in the suspended frame and resumes it,
 * and the task rethrows. The offload calls look at cancellation before the job is posted, not
 * while it runs. BackgroundCall and Event instead use a timer as a wake-up signal, touched on the
 * loop thread.
 */
#include "brindlecoast/net/task.hpp"

#include <atomic>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "brindlecoast/net/loop_internal.hpp"

namespace brindlecoast::net {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The loop's address goes into a service of the context, which is how loop_of() gets from a bare
// executor back to its EventLoop. A worker count of 0 becomes 1, or offloaded calls would have no
// thread.
EventLoop::EventLoop(std::size_t workers) : impl_(std::make_unique<Impl>(workers == 0 ? 1 : workers)) {
  asio::use_service<LoopService>(impl_->context).loop = this;
}

// The workers are joined while the context still exists, because a job ends by posting its task's
// resumption there.
EventLoop::~EventLoop() {
  if (impl_->long_pool) impl_->long_pool->join();
  impl_->pool.join();
}

Executor EventLoop::executor() { return impl_->context.get_executor(); }

void EventLoop::run(Task<void> task) {
  std::exception_ptr error;
  asio::co_spawn(impl_->context, std::move(task), [&error](std::exception_ptr e) { error = e; });
  impl_->context.run();
  // A context that has run out of work stays stopped, so without the restart a second run() would
  // return at once.
  impl_->context.restart();
  if (error) std::rethrow_exception(error);
}

void EventLoop::spawn(Task<void> task) { asio::co_spawn(impl_->context, std::move(task), asio::detached); }

void EventLoop::stop() { impl_->context.stop(); }

void spawn(const Executor& executor, Task<void> task, ErrorHandler on_error) {
  if (!on_error) throw std::invalid_argument("spawn: a detached task needs an error handler");
  asio::co_spawn(executor, std::move(task), [on_error = std::move(on_error)](std::exception_ptr error) noexcept {
    // A task that completed hands over a null pointer: nothing to report.
    if (!error) return;
    try {
      on_error(std::move(error));
    } catch (...) {
      // The handler was the failure's last stop.
    }
  });
}

std::string describe(const std::exception_ptr& error) {
  if (!error) return "no failure";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Relies on the pointer stored by the EventLoop constructor, so the executor must belong to such a
// loop.
EventLoop& loop_of(const Executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  return *asio::use_service<LoopService>(context).loop;
}

Task<Executor> current_executor() { co_return co_await asio::this_coro::executor; }

Task<EventLoop*> current_loop() {
  auto executor = co_await asio::this_coro::executor;
  co_return &loop_of(executor);
}

namespace {

// Awaits an operation whose initiation registers no cancellation handler:
// the awaiting task cannot abandon it.
template <class Initiation>
Task<void> await_uncancellable(Initiation initiation) {
  // The setting is shared by the whole chain of awaiting coroutines, so the caller's value is kept
  // and put back: a task that switched it off for its clean-up must not find it on afterwards.
  const bool previous = co_await asio::this_coro::throw_if_cancelled();
  // While the setting is on, an await in a cancelled task throws before its operation starts. A
  // cancellation during the wait is only recorded, and surfaces at a later await once the setting
  // is back on.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation), asio::use_awaitable);
  co_await asio::this_coro::throw_if_cancelled(previous);
}

// The pool an offloaded call of a task on `executor` runs on. Work that has
// not started may be abandoned; never work that runs.
WorkerPool& offload_pool(const Executor& executor, asio::cancellation_state cancellation) {
  // Thrown before anything is posted, so the work of a task that is already cancelled does not
  // run.
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "offload");
  }
  return loop_of(executor).impl().pool;
}

// The loop's pool of long calls, made on the loop thread by the first.
WorkerPool& long_pool(const Executor& executor, asio::cancellation_state cancellation) {
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "offload");
  }
  EventLoop::Impl& impl = loop_of(executor).impl();
  if (!impl.long_pool) impl.long_pool = std::make_unique<WorkerPool>(kLongWorkers);
  return *impl.long_pool;
}

// Runs `work` on `pool` and resumes on `executor`.
Task<void> offload_to(WorkerPool& pool, Executor executor, std::function<void()>& work) {
  std::exception_ptr error;
  co_await await_uncancellable([&](auto handler) {
    // `work` and `error` are used by reference: they live in frames that stay suspended until the
    // handler runs, and the post orders the worker's write of `error` before the loop's read.
    pool.post([&work, &error, executor, handler = std::move(handler)]() mutable {
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
      // Calling the handler directly would continue the task on the worker thread.
      asio::post(executor, std::move(handler));
    });
  });
  if (error) std::rethrow_exception(error);
}

}  // namespace

Task<void> offload_long(std::function<void()> work) {
  auto executor = co_await asio::this_coro::executor;
  WorkerPool& pool = long_pool(executor, co_await asio::this_coro::cancellation_state);
  co_await offload_to(pool, executor, work);
}

Task<void> offload(std::function<void()> work) {
  auto executor = co_await asio::this_coro::executor;
  WorkerPool& pool = offload_pool(executor, co_await asio::this_coro::cancellation_state);
  co_await offload_to(pool, executor, work);
}

Task<void> offload_finished(std::function<void(Finish)> start) {
  auto executor = co_await asio::this_coro::executor;
  WorkerPool& pool = offload_pool(executor, co_await asio::this_coro::cancellation_state);
  std::exception_ptr error;
  co_await await_uncancellable([&](auto handler) {
    // The one resumption. A finish during `start` leaves it to the job, so
    // that the worker is back and looking for the task's next call by the
    // time the task resumes, as after offload(); a later one posts it.
    enum Stage { kStarting, kReturned, kFinished };
    // Shared by the job and the copies of the Finish, since a copy may outlive both the job and
    // the awaiting task.
    struct Once {
      Once(decltype(handler) h, std::exception_ptr* e, Executor x)
          : resume(std::move(h)), error(e), executor(std::move(x)) {}
      decltype(handler) resume;
      std::exception_ptr* error;
      Executor executor;
      std::atomic<bool> finished{false};
      std::atomic<int> stage{kStarting};
      void post() { asio::post(executor, std::move(resume)); }
    };
    auto once = std::make_shared<Once>(std::move(handler), &error, executor);
    Finish finish = [once](std::exception_ptr failure) {
      // Repeated calls stop here, before they touch `error`, which points into a frame that may be
      // gone once the task has resumed.
      if (once->finished.exchange(true, std::memory_order_acq_rel)) return;
      *once->error = std::move(failure);
      // Whichever exchange comes second sees the other's mark and posts. If `start` finishes
      // inline, this one reads kStarting and the job's then reads kFinished and posts. If `start`
      // returns first, the job's reads kStarting and this one later reads kReturned and posts.
      if (once->stage.exchange(kFinished, std::memory_order_acq_rel) == kReturned) once->post();
    };
    pool.post([start = std::move(start), finish, once]() mutable {
      try {
        start(finish);
      } catch (...) {
        finish(std::current_exception());
      }
      // What the job holds goes before the task resumes.
      start = nullptr;
      finish = nullptr;
      if (once->stage.exchange(kReturned, std::memory_order_acq_rel) == kFinished) once->post();
    });
  });
  if (error) std::rethrow_exception(error);
}

Task<void> sleep_for(Duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> shielded(Task<void> task) {
  auto executor = co_await asio::this_coro::executor;
  std::exception_ptr error;
  co_await await_uncancellable([&](auto handler) {
    // No cancellation slot is bound here, so a request aimed at the awaiting task does not reach
    // the spawned one.
    asio::co_spawn(executor, std::move(task), [&error, handler = std::move(handler)](std::exception_ptr e) mutable {
      error = e;
      std::move(handler)();
    });
  });
  if (error) std::rethrow_exception(error);
}

namespace {

// Runs `task` and keeps its failure, so that the race below ends as soon as
// the task ends, successfully or not (|| waits for a success).
Task<void> keeping_failure(Task<void> task, std::exception_ptr& failure) {
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

Task<bool> within(Duration limit, Task<void> task) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::exception_ptr failure;
  // The timer, cancelled whenever the task ends first, reports that as an
  // error code rather than an exception thrown at every call.
  auto outcome = co_await (keeping_failure(std::move(task), failure) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 0 is the task and 1 the timer; the first to end makes || cancel the other and wait for
  // it. With a limit of 2 s and a task of 5 s, the timer ends first with a clear code, the task is
  // cancelled, and false is returned without reporting what the task threw on its way out.
  if (outcome.index() != 0) {
    const auto [ec] = std::get<1>(outcome);
    if (ec != asio::error::operation_aborted) co_return false;  // the limit passed
    // Cancelled from outside before either ended.
    if (failure) std::rethrow_exception(failure);
    throw boost::system::system_error(ec, "within");
  }
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

Task<bool> cancellation_requested() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

struct CancelSource::Impl {
  asio::cancellation_signal signal;
};

CancelSource::CancelSource() : impl_(std::make_unique<Impl>()) {}
CancelSource::~CancelSource() = default;

void CancelSource::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  // Terminal is the kind of cancellation a spawned coroutine reacts to by default, so a bound task
  // needs no filter of its own.
  impl_->signal.emit(asio::cancellation_type::terminal);
}

Task<void> CancelSource::run(Task<void> task) {
  auto executor = co_await asio::this_coro::executor;
  std::exception_ptr error;
  auto slot = impl_->signal.slot();
  co_await await_uncancellable([&](auto handler) {
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(slot, [&error, handler = std::move(handler)](std::exception_ptr e) mutable {
                     error = e;
                     std::move(handler)();
                   }));
  });
  if (error) std::rethrow_exception(error);
}

bool is_cancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& failure) {
    return failure.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Shared with the thread, since its closing post may still be queued on the loop after the
// BackgroundCall has joined the thread and gone.
struct BackgroundCall::State {
  explicit State(const Executor& loop) : executor(loop), signal(loop, asio::steady_timer::time_point::max()) {}
  Executor executor;
  asio::steady_timer signal;  // cancelled on the loop once the call ended
  bool done = false;          // read and written on the loop only
  std::exception_ptr error;
};

BackgroundCall::BackgroundCall(Executor loop, std::function<void()> work)
    : state_(std::make_shared<State>(loop)) {
  thread_ = std::thread([state = state_, work = std::move(work)] {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    // Changing the fields on the loop means the call's end cannot slip in between the test of
    // `done` in wait_for() and the start of its wait.
    asio::post(state->executor, [state, error] {
      state->error = error;
      state->done = true;
      state->signal.cancel();
    });
  });
}

BackgroundCall::~BackgroundCall() {
  if (thread_.joinable()) thread_.join();
}

Task<bool> BackgroundCall::wait_for(Duration limit) {
  if (!state_->done) {
    // The timer is both limit and wake-up, and `done` alone decides the answer, whatever code the
    // wait ends with. Setting a new expiry cancels waits already pending, so a second waiter would
    // wake the first early.
    state_->signal.expires_after(limit);
    boost::system::error_code ec;
    co_await state_->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (state_->done && state_->error) std::rethrow_exception(state_->error);
  co_return state_->done;
}

Task<void> BackgroundCall::join() {
  if (!thread_.joinable()) co_return;
  co_await offload([this] { thread_.join(); });
}

// Cancelling the timer completes the waits pending on it. A notify() with nobody waiting leaves no
// trace, so a task must test its condition before it waits, with no await in between.
struct Event::Impl {
  explicit Impl(Executor executor) : timer(std::move(executor), asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

Event::Event(Executor executor) : impl_(std::make_unique<Impl>(std::move(executor))) {}
Event::~Event() = default;

void Event::notify() noexcept { impl_->timer.cancel(); }

Task<void> Event::wait() {
  auto [ec] = co_await impl_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  // A notify() and a cancellation both end the wait with the same aborted code, so the task's
  // cancellation state has to tell them apart.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "event wait");
  }
}

}  // namespace brindlecoast::net
