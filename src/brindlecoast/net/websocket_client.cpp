// The upstream WebSocket client over Beast (plain and TLS).

#include "brindlecoast/net/websocket_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "brindlecoast/net/client_connection.hpp"

namespace brindlecoast::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using detail::kTuple;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Opens a WebSocket to an upstream server and carries messages over it, with one class template
// serving both plain and TLS streams. connect_websocket() turns the URL into an origin, builds the
// matching connection and awaits its open(), which runs the TCP connect, the TLS handshake where
// there is one, and the WebSocket handshake against one shared deadline. After that, receive() and
// send() turn stream errors into WebSocketError through failure(). Cancellation takes another way
// out: it is thrown as a system_error.
beast::tcp_stream& lowest(PlainStream& stream) { return stream.next_layer(); }
// A TLS stream has one layer more, WebSocket over TLS over TCP, so two steps down reach the TCP
// stream that holds the connect and expiry operations.
beast::tcp_stream& lowest(TlsStream& stream) { return stream.next_layer().next_layer(); }

// Names are compared without regard to case: "Sec-WebSocket-Key" is lowered, matches the prefix
// and is skipped. A caller's value there would replace the key Beast checks the server's answer
// against.
bool own_header(std::string_view name) {
  return iequals(name, "host") || iequals(name, "upgrade") || iequals(name, "connection") ||
         ascii_lower(name).starts_with("sec-websocket-");
}

// Must run before an error is mapped to a WebSocketError, or a cancelled task would look like a
// failed connection. Other codes, success included, pass through.
void rethrow_cancellation(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec, "websocket");
}

template <class Stream>
class WsConnection final : public UpstreamWebSocket {
 public:
  explicit WsConnection(const Executor& executor) : stream_(executor) {}
  // context_ is declared before stream_, so it is already set when the stream is built from it,
  // and it is destroyed after the stream.
  WsConnection(std::shared_ptr<TlsContext> context, const Executor& executor)
      : context_(std::move(context)), stream_(executor, native_context(*context_)) {}

  Task<void> open(const Origin& origin, const WebSocketClientOptions& options) {
    // One deadline covers all the steps: with 10 s allowed, a connect of 3 s and a TLS handshake
    // of 2 s leave about 5 s for the WebSocket handshake.
    const auto deadline = std::chrono::steady_clock::now() + options.open_timeout;
    try {
      co_await detail::connect_tcp(lowest(stream_), origin.host, origin.port, options.open_timeout);
    } catch (const UpstreamError& failure) {
      throw WebSocketError(failure.is_timeout() ? WebSocketError::Kind::Timeout : WebSocketError::Kind::Network,
                           failure.what());
    }
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      auto& tls = stream_.next_layer();
      boost::system::error_code literal;
      asio::ip::make_address(origin.host, literal);
      if (literal && !SSL_set_tlsext_host_name(tls.native_handle(), origin.host.c_str())) {
        throw WebSocketError(WebSocketError::Kind::Network, "cannot set the TLS server name");
      }
      // Both settings have to precede the handshake: the certificate chain is verified, and the
      // certificate must also match the host.
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(origin.host));
      lowest(stream_).expires_at(deadline);
      auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
      // The WebSocket stream keeps its own timers, so the TCP stream's expiry is switched off;
      // left on, it would cut the open connection at the deadline.
      lowest(stream_).expires_never();
      rethrow_cancellation(ec);
      if (ec == beast::error::timeout) throw WebSocketError(WebSocketError::Kind::Timeout, "TLS handshake timed out");
      if (ec) throw WebSocketError(WebSocketError::Kind::Network, "TLS handshake with " + origin.host + ": " + ec.message());
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    websocket::stream_base::timeout timeouts{};
    // If the deadline has already passed, 1 ms keeps the time-out positive and the handshake ends
    // as a timeout.
    timeouts.handshake_timeout = left > Duration::zero() ? left : Duration(std::chrono::milliseconds(1));
    // Beast pings at half the idle time-out, so an interval of 20 s gives 40 s here and a ping
    // after 20 s of silence.
    timeouts.idle_timeout = 2 * options.ping_interval;
    timeouts.keep_alive_pings = true;
    stream_.set_option(timeouts);
    stream_.read_message_max(options.max_message);
    websocket::permessage_deflate deflate;
    deflate.client_enable = true;
    stream_.set_option(deflate);
    std::string offered;
    for (const std::string& protocol : options.subprotocols) {
      if (!offered.empty()) offered += ", ";
      offered += protocol;
    }
    // The decorator holds copies and runs when Beast builds the request. As set() replaces, a
    // caller's User-Agent wins over the default agent, and the last of several equal names is the
    // one sent.
    stream_.set_option(websocket::stream_base::decorator(
        [headers = options.headers, offered, agent = options.user_agent](websocket::request_type& request) {
          request.set(http::field::user_agent, agent);
          for (const auto& [name, value] : headers) {
            if (!own_header(name)) request.set(name, value);
          }
          if (!offered.empty()) request.set(http::field::sec_websocket_protocol, offered);
        }));
    websocket::response_type response;
    auto [ec] = co_await stream_.async_handshake(response, origin.host_header, origin.target, kTuple);
    rethrow_cancellation(ec);
    if (ec) {
      const int status = static_cast<int>(response.result_int());
      if (ec == beast::error::timeout) throw WebSocketError(WebSocketError::Kind::Timeout, "opening handshake timed out");
      // A refusal such as 403 is reported with its status. A 101 that still fails Beast's checks
      // goes to the general message below.
      if (status != 0 && status != 101) {
        throw WebSocketError(WebSocketError::Kind::Handshake, "server rejected WebSocket connection: HTTP " +
                                                                  std::to_string(status), 1006, status);
      }
      throw WebSocketError(WebSocketError::Kind::Handshake, "opening handshake failed: " + ec.message());
    }
    if (auto chosen = response.find(http::field::sec_websocket_protocol); chosen != response.end()) {
      subprotocol_ = std::string(chosen->value());
    }
    // Beast uses the same handshake time-out for the closing handshake, so once the connection is
    // open it is changed to the close limit. The idle time-out and pings stay as set above.
    timeouts.handshake_timeout = options.close_timeout;
    stream_.set_option(timeouts);
  }

  const std::optional<std::string>& subprotocol() const noexcept override { return subprotocol_; }

  Task<WebSocketMessage> receive() override {
    beast::flat_buffer buffer;
    auto [ec, bytes] = co_await stream_.async_read(buffer, kTuple);
    (void)bytes;
    // Every end of the connection is thrown, a normal close by the peer included; there is no
    // empty result to test for.
    if (ec) throw failure(ec);
    co_return WebSocketMessage{stream_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  Task<void> send(WebSocketMessage message) override {
    stream_.text(message.text);
    auto [ec, bytes] = co_await stream_.async_write(asio::buffer(message.data), kTuple);
    (void)bytes;
    if (ec) throw failure(ec);
  }

  Task<void> close(int code) override {
    if (closing_ || !stream_.is_open()) co_return;
    // Set before the first suspension, so a second close() that starts while this one waits
    // returns at once. The result is dropped because close() reports no failure.
    closing_ = true;
    auto [ec] = co_await stream_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)), kTuple);
    (void)ec;
  }

  bool is_open() const noexcept override { return stream_.is_open(); }

 private:
  // Returns the error for the caller to throw, except for cancellation, which is thrown from
  // inside.
  WebSocketError failure(const boost::system::error_code& ec) {
    rethrow_cancellation(ec);
    if (ec == websocket::error::closed) {
      const int code = stream_.reason().code == websocket::close_code::none ? 1005 : stream_.reason().code;
      return WebSocketError(WebSocketError::Kind::Closed, "connection closed with " + std::to_string(code), code);
    }
    if (ec == beast::error::timeout) return WebSocketError(WebSocketError::Kind::Timeout, "keep-alive timed out");
    return WebSocketError(WebSocketError::Kind::Closed, "connection lost: " + ec.message(), 1006);
  }

  std::shared_ptr<TlsContext> context_;
  Stream stream_;
  std::optional<std::string> subprotocol_;
  bool closing_ = false;
};

}  // namespace

Task<std::unique_ptr<UpstreamWebSocket>> connect_websocket(const std::string& url, WebSocketClientOptions options) {
  std::string http_url;
  if (url.starts_with("wss://")) {
    http_url = "https://" + url.substr(6);
  } else if (url.starts_with("ws://")) {
    http_url = "http://" + url.substr(5);
  } else {
    throw WebSocketError(WebSocketError::Kind::Handshake, "not a WebSocket URL");
  }
  Origin origin;
  try {
    origin = origin_of(http_url);
  } catch (const core::InvalidValue&) {
    throw WebSocketError(WebSocketError::Kind::Handshake, "Invalid upstream URL");
  }
  auto executor = co_await asio::this_coro::executor;
  if (!origin.tls) {
    // The coroutine owns the connection while it opens, so a failed open() destroys it together
    // with its socket.
    auto connection = std::make_unique<WsConnection<PlainStream>>(executor);
    co_await connection->open(origin, options);
    co_return connection;
  }
  std::shared_ptr<TlsContext> context;
  try {
    // A context that cannot be made from the CA file is reported as a Network error, before any
    // connection is tried.
    context = make_tls_context(options.ca_file);
  } catch (const UpstreamError& failure) {
    throw WebSocketError(WebSocketError::Kind::Network, failure.what());
  }
  auto connection = std::make_unique<WsConnection<TlsStream>>(std::move(context), executor);
  co_await connection->open(origin, options);
  co_return connection;
}

}  // namespace brindlecoast::net
