#pragma once
// The upstream client for blocking code on any thread (the workers that run
// store transactions, a command's main thread). The exchanges of every
// caller run on one event-loop thread that the client owns, started at the
// first exchange, over one pool of kept-alive connections: an exchange
// starts no thread of its own, and a connection that answered one caller
// serves the next, with no new TCP or TLS handshake.
//
// The pool's limits (ClientOptions) bound all callers together: at most
// `max_connections` are open at once, a caller beyond them waits at most
// `pool_timeout`, and idle connections past `keep_alive` are closed by the
// loop even when no traffic follows.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "brindlecoast/net/client.hpp"

namespace brindlecoast::net {

class BlockingClient {
 public:
  explicit BlockingClient(ClientOptions options);
  // close().
  ~BlockingClient();
  BlockingClient(const BlockingClient&) = delete;
  BlockingClient& operator=(const BlockingClient&) = delete;

  struct Reply {
    int status = 0;
    Headers headers;
    std::string body;
    // The body went past the limit: reading stopped before the chunk that
    // crossed it (`body` holds what came before), and the connection was
    // dropped unless the body had all arrived.
    bool over_limit = false;
  };

  // Sends `request` and reads the reply with at most `limit` bytes of body,
  // blocking the calling thread until then. Fails as HttpClient::send and
  // ClientResponse::next do, and with UpstreamError Kind::Closed once the
  // client is closing (an exchange in flight then included). Called on the
  // client's own loop thread (from a Transport of its options) it would wait
  // for itself: std::logic_error.
  Reply exchange(ClientRequest request, std::size_t limit = SIZE_MAX);

  // Ends the exchanges in flight (their callers see Kind::Closed), closes
  // every connection and joins the loop thread; from then on every exchange
  // fails at once. Safe from any thread, repeatedly; not from the loop
  // thread itself.
  void close() noexcept;
  bool closed() const noexcept;

  const ClientOptions& options() const noexcept;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// What BlockingClient::exchange does on its loop, for a caller that runs a
// loop of its own (one thread, one exchange at a time, no hand-over between
// threads): sends `request` on `http` and reads the reply with at most
// `limit` bytes of body into `out`.
Task<void> read_reply(HttpClient& http, ClientRequest request, std::size_t limit, BlockingClient::Reply& out);

}  // namespace brindlecoast::net
