#pragma once
// Coroutines of the HTTP kit. Every asynchronous operation of the kit is a
// Task (an Asio awaitable) that runs on the one event-loop thread of an
// EventLoop. Only this header and the kit's own sources see Asio; nothing
// here pulls in Beast, so routes and their tests stay cheap to compile.
//
// Blocking work (database calls, the optimizer, the engine) leaves the loop
// through offload(): it runs on the loop's worker pool and the awaiting task
// resumes on the loop. offload() never abandons a call it started: a task
// cancelled while the call runs waits for the call to end and only then sees
// the cancellation, so the call may safely use the caller's data.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace brindlecoast::net {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;
using Duration = std::chrono::steady_clock::duration;

// The event loop: one thread runs every task; a pool of worker threads runs
// offloaded blocking calls. Not copyable; the loop must outlive its tasks.
class EventLoop {
 public:
  explicit EventLoop(std::size_t workers = 8);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Executor executor();

  // Runs `task` on the loop from the calling thread (which becomes the loop
  // thread) until it and every task it started have finished, then rethrows
  // what `task` threw.
  void run(Task<void> task);

  // Starts `task` on the loop without waiting for it; a failure it raises is
  // dropped (the task is expected to handle its own).
  void spawn(Task<void> task);

  // Ends run() at the next opportunity, abandoning pending work.
  void stop();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// What a detached task that failed hands its failure to.
using ErrorHandler = std::function<void(std::exception_ptr)>;

// Starts `task` on `executor` without waiting for it; outside the kit, the
// only way to start a detached task. When the task fails, `on_error` is
// called once, on the executor, with what it threw (a cancellation too); a
// task that completes calls nothing. A missing handler is refused
// (std::invalid_argument): a detached failure must go somewhere. on_error
// should not throw; what it throws has nowhere left to go and is dropped,
// so that no failure escapes into the loop's run().
void spawn(const Executor& executor, Task<void> task, ErrorHandler on_error);

namespace detail {
template <class F>
Task<void> run_owned(F make) {
  co_await make();
}
}  // namespace detail

// spawn() for a function that makes the task, such as a lambda with
// captures: the function lives until its task has ended, so the task may use
// the captures throughout.
template <class F>
  requires std::is_invocable_r_v<Task<void>, F&>
void spawn(const Executor& executor, F make, ErrorHandler on_error) {
  spawn(executor, detail::run_owned(std::move(make)), std::move(on_error));
}

// Describes a failure for a log line: its what(), or "unknown failure".
std::string describe(const std::exception_ptr& error);

// The loop the running task belongs to. Valid inside tasks started by an
// EventLoop only.
Task<EventLoop*> current_loop();

// The executor of the running task.
Task<Executor> current_executor();

// Runs `work` on a worker thread of the current loop and resumes on the loop
// when it has returned. A failure of `work` is rethrown here. Cancellation of
// the awaiting task is honoured only after `work` has returned.
Task<void> offload(std::function<void()> work);

// Ends a call of offload_finished(): called from any thread, with the call's
// failure or null. Only its first call counts.
using Finish = std::function<void(std::exception_ptr)>;

// offload() for a call that ends after it returns: `start` runs on a worker
// thread and hands the Finish it gets to whatever ends the work, which may
// call it from another thread, before or after `start` has returned; the
// awaiting task resumes on the loop once it is called and `start` has
// returned. What `start` throws before it is called is the call's failure.
// As with offload(), cancellation is honoured only after the finish, so the
// work may use the caller's data until then; `start` is moved into its job
// and lives on the worker.
Task<void> offload_finished(std::function<void(Finish)> start);

// offload() for a call with a result.
template <class F>
auto run_blocking(F work) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await offload(std::function<void()>(std::move(work)));
  } else {
    std::optional<R> result;
    co_await offload([&] { result.emplace(work()); });
    co_return std::move(*result);
  }
}

// The threads of a loop's pool of long calls.
inline constexpr std::size_t kLongWorkers = 2;

// offload() for a call that may take long (an evaluation of many draws):
// it runs on the loop's own pool of kLongWorkers threads, apart from the
// workers that serve requests, and waits there for a free one, so that
// long calls never hold up the short calls of other requests.
Task<void> offload_long(std::function<void()> work);

// offload_long() for a call with a result.
template <class F>
auto run_long(F work) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await offload_long(std::function<void()>(std::move(work)));
  } else {
    std::optional<R> result;
    co_await offload_long([&] { result.emplace(work()); });
    co_return std::move(*result);
  }
}

// Waits for `delay`; cancellable.
Task<void> sleep_for(Duration delay);

// Runs `task` to its end even when the awaiting task is cancelled meanwhile
// (a cancellation shield). The cancellation is not lost: it takes effect at
// the awaiting task's next cancellable operation. A task that is already
// cancelled cannot await anything until it says
// `co_await continue_after_cancellation()`.
Task<void> shielded(Task<void> task);

// Lets an already cancelled task go on awaiting (its clean-up); operations it
// starts from then on are not interrupted by that cancellation.
inline auto continue_after_cancellation() { return boost::asio::this_coro::throw_if_cancelled(false); }

// Runs `task` and gives true when it finished within `limit`; otherwise the
// task is cancelled, awaited to its end, and false is returned. A failure of
// the task itself is rethrown.
Task<bool> within(Duration limit, Task<void> task);

// True when the running task has been asked to stop (a terminal
// cancellation); long loops that await nothing cancellable check it.
Task<bool> cancellation_requested();

// A request to stop the tasks bound to it. Emitting it cancels the
// operation each bound task is awaiting (terminal cancellation).
class CancelSource {
 public:
  CancelSource();
  ~CancelSource();
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;
  void cancel();
  bool cancelled() const noexcept { return cancelled_; }

  // Runs `task` bound to this source; awaiting it is not itself cancellable
  // from the outside: only cancel() stops it.
  Task<void> run(Task<void> task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool cancelled_ = false;
};

// A condition that tasks of one loop wait on: notify() wakes every task
// waiting at that moment, and each then checks again what it waits for. Loop
// thread only.
class Event {
 public:
  explicit Event(Executor executor);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void notify() noexcept;
  // Until the next notify(); cancellable.
  Task<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when `error` is the cancellation of an operation (what a task sees
// when it is cancelled).
bool is_cancellation(const std::exception_ptr& error) noexcept;

// A blocking call on a thread of its own, which the loop may stop waiting
// for while it goes on (a warm-up that outlives its time limit). The call is
// always joined: by join(), or at the latest by the destructor.
class BackgroundCall {
 public:
  // Starts `work` at once. `loop` is the executor of the waiting tasks.
  BackgroundCall(Executor loop, std::function<void()> work);
  ~BackgroundCall();
  BackgroundCall(const BackgroundCall&) = delete;
  BackgroundCall& operator=(const BackgroundCall&) = delete;

  // Waits at most `limit`; true when the call has ended (its failure is
  // rethrown here), false when it still runs.
  Task<bool> wait_for(Duration limit);
  // Waits until the call has ended, off the loop; its failure is dropped.
  Task<void> join();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace brindlecoast::net
