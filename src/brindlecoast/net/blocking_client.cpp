#include "brindlecoast/net/blocking_client.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "brindlecoast/core/errors.hpp"

namespace brindlecoast::net {

namespace asio = boost::asio;

namespace {

UpstreamError closed_error() { return UpstreamError(UpstreamError::Kind::Closed, "the client is closed"); }

// What raises a failure of the loop again on the caller's thread, as a
// fresh exception of its kind: the loop's own exception object stays with
// the loop, whose frames let go of their copies of it at any moment after
// the caller has been woken.
std::function<void()> reraiser(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const UpstreamError& failure) {
    if (typeid(failure) == typeid(UpstreamError)) {
      return [kind = failure.kind(), what = std::string(failure.what())] { throw UpstreamError(kind, what); };
    }
  } catch (const core::InvalidValue& failure) {
    if (typeid(failure) == typeid(core::InvalidValue)) {
      return [what = std::string(failure.what())] { throw core::InvalidValue(what); };
    }
  } catch (...) {
  }
  // Of a kind the client does not raise itself (a Transport's own).
  return [error] { std::rethrow_exception(error); };
}

// One caller's exchange: filled in on the loop, waited for by the caller.
struct Call {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  BlockingClient::Reply reply;
  std::function<void()> raise;

  void finish(BlockingClient::Reply given, const std::exception_ptr& failure) {
    std::function<void()> again = failure ? reraiser(failure) : nullptr;
    {
      std::lock_guard guard(lock);
      reply = std::move(given);
      raise = std::move(again);
      done = true;
    }
    ended.notify_one();
  }
};

}  // namespace

Task<void> read_reply(HttpClient& http, ClientRequest request, std::size_t limit, BlockingClient::Reply& out) {
  std::unique_ptr<ClientResponse> response = co_await http.send(std::move(request));
  out.status = response->status;
  out.headers = response->headers;
  // Chunk by chunk, so that an oversized body stops at the limit instead of
  // arriving whole.
  while (auto chunk = co_await response->next()) {
    if (chunk->size() > limit - out.body.size()) {
      response->close();
      out.over_limit = true;
      co_return;
    }
    out.body += *chunk;
  }
}

// Lives until the loop thread has been joined (close(), at the latest the
// client's destructor), so the loop's tasks refer to it plainly. The loop
// and what runs on it are released by close().
struct BlockingClient::State {
  explicit State(ClientOptions given) : options(std::move(given)) {}

  const ClientOptions options;

  // Guards `closing` and the start of the loop; `closer` lets one close()
  // at a time join the thread, so that each returns only once it has ended.
  std::mutex lock;
  std::mutex closer;
  bool closing = false;
  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<HttpClient> http;
  std::unique_ptr<Event> wake;
  std::thread thread;

  // The loop thread's own: set when the close reaches the loop, and the
  // cancellations of the exchanges under way.
  bool stopping = false;
  std::list<CancelSource*> live;

  void start() {
    loop = std::make_unique<EventLoop>(1);
    http = std::make_unique<HttpClient>(loop->executor(), options);
    wake = std::make_unique<Event>(loop->executor());
    thread = std::thread([this] {
      try {
        loop->run(keep());
      } catch (...) {
        // keep() handles its own failures; the loop ends either way.
      }
    });
  }

  // Runs until the close reaches the loop: sweeps the connections idle past
  // their keep-alive, then ends what is under way and closes the pool.
  Task<void> keep() {
    const Duration sweep = std::max<Duration>(options.keep_alive, std::chrono::milliseconds(100));
    while (!stopping) {
      co_await within(sweep, wake->wait());
      http->close_expired();
    }
    for (CancelSource* exchange : live) exchange->cancel();
    while (!live.empty()) co_await wake->wait();
    http->close();
  }

  Task<Reply> perform(ClientRequest request, std::size_t limit) {
    if (stopping) throw closed_error();
    CancelSource cancel;
    const auto entry = live.insert(live.end(), &cancel);
    Reply reply;
    std::exception_ptr error;
    try {
      co_await cancel.run(read_reply(*http, std::move(request), limit, reply));
    } catch (...) {
      error = std::current_exception();
    }
    live.erase(entry);
    if (stopping) wake->notify();
    if (error) {
      if (stopping && is_cancellation(error)) throw closed_error();
      std::rethrow_exception(error);
    }
    co_return reply;
  }
};

BlockingClient::BlockingClient(ClientOptions options) : state_(std::make_unique<State>(std::move(options))) {}

BlockingClient::~BlockingClient() { close(); }

BlockingClient::Reply BlockingClient::exchange(ClientRequest request, std::size_t limit) {
  auto call = std::make_shared<Call>();
  {
    std::lock_guard guard(state_->lock);
    if (state_->closing) throw closed_error();
    if (!state_->loop) state_->start();
    if (std::this_thread::get_id() == state_->thread.get_id()) {
      throw std::logic_error("a blocking exchange on the client's own loop thread");
    }
    asio::co_spawn(state_->loop->executor(), state_->perform(std::move(request), limit),
                   [call](const std::exception_ptr& error, Reply reply) { call->finish(std::move(reply), error); });
  }
  std::unique_lock wait(call->lock);
  call->ended.wait(wait, [&] { return call->done; });
  if (call->raise) call->raise();
  return std::move(call->reply);
}

void BlockingClient::close() noexcept {
  State& state = *state_;
  std::lock_guard one_closer(state.closer);
  {
    std::lock_guard guard(state.lock);
    if (!state.closing) {
      state.closing = true;
      if (state.loop) {
        asio::post(state.loop->executor(), [&state] {
          state.stopping = true;
          state.wake->notify();
        });
      }
    }
  }
  if (state.thread.joinable()) state.thread.join();
  // Nothing runs on the loop any more, and no exchange starts again: its
  // connections, worker and resolver go now rather than with the object.
  state.wake.reset();
  state.http.reset();
  state.loop.reset();
}

bool BlockingClient::closed() const noexcept {
  std::lock_guard guard(state_->lock);
  return state_->closing;
}

const ClientOptions& BlockingClient::options() const noexcept { return state_->options; }

}  // namespace brindlecoast::net
