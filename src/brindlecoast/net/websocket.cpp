// The server side of WebSocket connections (Beast's WebSocket stream lives
// here).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>

#include "brindlecoast/net/server_internal.hpp"

namespace brindlecoast::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Takes over the TCP socket of an HTTP upgrade request and runs the server end of a WebSocket on
// it. The factory stores the socket pointer and a copy of the handshake; accept() moves the socket
// into a Beast stream and answers the handshake, and receive(), send() and close() then work on
// that stream. receive() and close() share the recorded close code: once it is non-zero, receive()
// returns nothing without reading.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class ServerWebSocket : public WebSocket {
 public:
  ServerWebSocket(tcp::socket* socket, const Request& handshake, std::size_t limit)
      : socket_(socket), method_(handshake.method), target_(handshake.target), headers_(handshake.headers),
        limit_(limit) {}

  Task<void> accept(Headers headers, std::optional<std::string> subprotocol) override {
    if (accepted_ || !socket_) throw std::logic_error("WebSocket already accepted");
    for (const auto& filter : accept_filters) filter(headers);
    // Beast gets the handshake as a message rebuilt from the saved parts, since the request has
    // already been read off the socket. insert() keeps repeated fields apart, where set() would
    // leave only the last.
    http::request<http::empty_body> request;
    request.method_string(method_);
    request.target(target_);
    request.version(11);
    for (const auto& [name, value] : headers_) request.insert(name, value);
    // From here on the stream owns the connection. With socket_ null, a second accept() throws
    // even if this one fails and leaves accepted_ false.
    stream_ = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(*socket_));
    socket_ = nullptr;
    stream_->read_message_max(limit_);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    // A ping after 20 s without traffic; a peer silent for 20 s more is gone.
    timeouts.idle_timeout = std::chrono::seconds(40);
    timeouts.keep_alive_pings = true;
    stream_->set_option(timeouts);
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    stream_->set_option(deflate);
    stream_->set_option(websocket::stream_base::decorator(
        [headers = std::move(headers), subprotocol = std::move(subprotocol)](websocket::response_type& response) {
          for (const auto& [name, value] : headers) response.insert(name, value);
          // set() replaces a subprotocol field that came in with the headers, so the response
          // names one choice.
          if (subprotocol) response.set(http::field::sec_websocket_protocol, *subprotocol);
        }));
    co_await stream_->async_accept(request, asio::use_awaitable);
    accepted_ = true;
  }

  bool accepted() const noexcept override { return accepted_; }

  Task<std::optional<WebSocketMessage>> receive() override {
    if (!accepted_ || close_code_ != 0) co_return std::nullopt;
    beast::flat_buffer buffer;
    auto [ec, bytes] = co_await stream_->async_read(buffer, kTuple);
    (void)bytes;
    // Cancellation is thrown before close_code_ is touched, so it is not recorded as the end of
    // the connection.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec, "websocket receive");
    if (ec == websocket::error::closed) {
      // A close frame that carries 1001 is recorded as 1001, one without a code as 1005.
      close_code_ = stream_->reason().code == websocket::close_code::none ? 1005 : stream_->reason().code;
      co_return std::nullopt;
    }
    if (ec) {
      // A message over limit_ is recorded as 1009, any other failure as 1006, the code for an end
      // without a close frame.
      close_code_ = ec == websocket::error::message_too_big ? 1009 : 1006;
      co_return std::nullopt;
    }
    co_return WebSocketMessage{stream_->got_text(), beast::buffers_to_string(buffer.data())};
  }

  Task<void> send(WebSocketMessage message) override {
    if (!accepted_) throw std::logic_error("WebSocket not accepted");
    // The text or binary choice applies to the next write, so it comes first. The message lives in
    // the coroutine frame, which keeps its bytes valid until the write ends.
    stream_->text(message.text);
    co_await stream_->async_write(asio::buffer(message.data), asio::use_awaitable);
  }

  Task<void> close(int code, std::string reason) override {
    if (!accepted_) co_return;  // the handler's answer refuses the handshake
    if (!stream_->is_open()) {
      if (close_code_ == 0) close_code_ = code;
      co_return;
    }
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    auto [ec] = co_await stream_->async_close(why, kTuple);
    // A receive() running during the close may already have recorded a code; that one is kept.
    if (close_code_ == 0) close_code_ = code;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec, "websocket close");
  }

  int close_code() const noexcept override { return close_code_; }

 private:
  // Not owned: it must stay valid until accept() moves the socket out, and is null afterwards.
  tcp::socket* socket_;
  std::string method_;
  std::string target_;
  Headers headers_;
  std::size_t limit_;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> stream_;
  bool accepted_ = false;
  int close_code_ = 0;
};

}  // namespace

std::shared_ptr<WebSocket> make_server_websocket(tcp::socket* socket, const Request& handshake,
                                                 std::size_t message_limit) {
  return std::make_shared<ServerWebSocket>(socket, handshake, message_limit);
}

}  // namespace brindlecoast::net
