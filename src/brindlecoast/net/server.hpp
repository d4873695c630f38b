#pragma once
// The HTTP/1.1 server of the kit.
//
// run() runs the application's start-up hook before it binds its socket, so
// nothing is answered until start-up has finished; then it serves until
// SIGINT, SIGTERM or request_stop(). Stopping closes the listening socket and
// idle connections, lets requests in progress finish for at most the
// graceful time-out, cancels those still running, waits for them to wind
// down (streamed replies run their finish step) and runs the shut-down hook.
//
// Each connection is one task. A request's head must arrive within the head
// time-out; an idle keep-alive connection is closed after the keep-alive
// time-out. Once a request's body has been read, one outstanding wait on the
// client socket notices when the client goes away and cancels the handler.
// A handler failure that is not a cancellation answers 500, unless the
// request's body broke its framing (a malformed chunk): that is the
// client's fault and answers 400, and the connection closes.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/net/http.hpp"
#include "brindlecoast/net/task.hpp"

namespace brindlecoast::net {

// Reading a request body failed: the client went away, sent a malformed
// body, or stalled beyond the body time-out.
class ClientDisconnect : public core::Error {
 public:
  using core::Error::Error;
};

// The request body is not valid HTTP/1.1 framing: a chunk size that is not
// hexadecimal or does not fit, chunk data not followed by its CRLF. The
// connection cannot carry another request.
class MalformedBody : public ClientDisconnect {
 public:
  using ClientDisconnect::ClientDisconnect;
};

// Hands the memory the allocator keeps free back to the system. A burst of
// large bodies on many connections leaves tens of megabytes of freed blocks
// in the allocator's arenas, which it would otherwise keep for good.
void release_free_memory();

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8825;  // 0: any free port (see on_listening)
  Duration graceful_timeout = std::chrono::seconds(30);
  Duration head_timeout = std::chrono::seconds(15);
  Duration keep_alive_timeout = std::chrono::seconds(5);
  Duration body_timeout = std::chrono::seconds(120);
  std::size_t header_limit = 64 * 1024;
  std::size_t websocket_message_limit = 16 * 1024 * 1024;
  bool handle_signals = true;
  // Start-up and shut-down hooks (either may be empty).
  std::function<Task<void>()> startup;
  std::function<Task<void>()> shutdown;
  // Called on the loop when stopping begins (before the listening socket
  // closes).
  std::function<void()> on_drain;
  // Called on the loop once the socket listens, with the bound port.
  std::function<void(std::uint16_t)> on_listening;
  // Where the server's own lines go (standard error when null).
  std::ostream* log = nullptr;
  // Once the server, having served connections, has had none for
  // `idle_after`, on_idle runs on the loop, once until connections come
  // again (empty: nothing runs).
  Duration idle_after = std::chrono::seconds(1);
  std::function<void()> on_idle = release_free_memory;
};

class Server {
 public:
  Server(EventLoop& loop, Handler handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the server on the calling thread (the loop thread) until it has
  // stopped. Returns the process status: 0 after a normal stop, 1 when the
  // address could not be bound, 3 when start-up failed. A failing shut-down
  // hook is rethrown.
  int run();

  // Asks a running server to stop, as a signal does; callable from any
  // thread.
  void request_stop();

  // Connections currently open (for tests and benchmarks).
  std::size_t connections() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brindlecoast::net
