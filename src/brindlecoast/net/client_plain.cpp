// Plain-TCP upstream connections.

#include "brindlecoast/net/client_connection.hpp"

namespace brindlecoast::net {

namespace {

// The plain stream is itself the tcp_stream that carries the time-outs, so it is handed back as it
// is.
struct Lowest {
  detail::beast::tcp_stream& operator()(detail::beast::tcp_stream& stream) const noexcept { return stream; }
};

class PlainConnection : public detail::BasicConnection<detail::beast::tcp_stream, Lowest> {
 public:
  explicit PlainConnection(const Executor& executor) : BasicConnection(Lowest{}, executor) {}
  Task<void> connect(const std::string& host, std::uint16_t port, Duration timeout, const Tunnel* tunnel) override {
    // `host` and `port` name the origin on both paths; with a tunnel the TCP connection goes to
    // the proxy instead. Either way a successful return leaves no deadline on the stream.
    if (tunnel != nullptr) {
      co_await detail::open_tunnel(stream_, *tunnel, host, port, timeout);
    } else {
      co_await detail::connect_tcp(stream_, host, port, timeout);
    }
  }
};

}  // namespace

std::unique_ptr<Connection> make_plain_connection(const Executor& executor) {
  return std::make_unique<PlainConnection>(executor);
}

}  // namespace brindlecoast::net
