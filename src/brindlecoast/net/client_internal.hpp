#pragma once
// The upstream client's connections behind a non-template interface; the
// plain and TLS units implement it over Beast.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brindlecoast/net/client.hpp"

namespace brindlecoast::net {

// Where an absolute http or https URL leads.
struct Origin {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string target;
  std::string host_header;
  std::string key() const { return (tls ? "https://" : "http://") + host + ":" + std::to_string(port); }
};

// Throws core::InvalidValue "Invalid upstream URL" for a URL the client
// cannot use.
Origin origin_of(const std::string& url);

struct ReplyHead {
  int status = 0;
  std::string reason;
  Headers headers;
};

// A CONNECT tunnel through a proxy: where the proxy listens and the
// Proxy-Authorization header value, if any.
struct Tunnel {
  std::string host;
  std::uint16_t port = 0;
  std::string authorization;
};

// The tunnel `options` route a request to `origin` through, or nothing when
// it goes directly. Throws UpstreamError Kind::Connect for a proxy URL that
// cannot be used.
std::optional<Tunnel> tunnel_for(const ClientOptions& options, const Origin& origin);

class Connection {
 public:
  virtual ~Connection() = default;
  // Connects (and for TLS shakes hands) within `timeout`, through the
  // tunnel when one is given.
  virtual Task<void> connect(const std::string& host, std::uint16_t port, Duration timeout,
                             const Tunnel* tunnel = nullptr) = 0;
  // Writes the parts in their order as one gathered write (at most
  // kMaxParts of them).
  static constexpr std::size_t kMaxParts = 4;
  virtual Task<void> write(std::span<const std::string_view> parts, Duration timeout) = 0;
  Task<void> write(std::string_view bytes, Duration timeout) {
    co_await write(std::span<const std::string_view>(&bytes, 1), timeout);
  }
  // Reads the head of the next reply, skipping interim 1xx replies. For a
  // HEAD request the reply has no body.
  virtual Task<ReplyHead> read_head(bool head_request, Duration timeout) = 0;
  // The next raw body chunk; nothing at the end of the body.
  virtual Task<std::optional<std::string>> read_chunk(Duration timeout) = 0;
  virtual bool body_done() const noexcept = 0;
  // The next read_chunk() completes without reading from the peer: the
  // body has ended, or bytes of a body without chunked framing are
  // buffered.
  virtual bool body_ready() const noexcept = 0;
  // The reply allows another request on this connection.
  virtual bool keep_alive() const noexcept = 0;
  // An idle connection that the peer has not closed and that holds no
  // unexpected bytes.
  virtual bool usable_idle() noexcept = 0;
  virtual void close() noexcept = 0;
};

struct TlsContext;
}  // namespace brindlecoast::net

namespace boost::asio::ssl {
class context;
}

namespace brindlecoast::net {

std::unique_ptr<Connection> make_plain_connection(const Executor& executor);
// The loaded context itself (the WebSocket client's TLS streams use it).
boost::asio::ssl::context& native_context(TlsContext& context);
std::unique_ptr<Connection> make_tls_connection(const Executor& executor, std::shared_ptr<TlsContext> context);

}  // namespace brindlecoast::net
