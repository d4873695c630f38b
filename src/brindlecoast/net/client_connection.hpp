#pragma once
// The connection template shared by the plain and TLS units. Included only
// by those two sources.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>
#include <cctype>
#include <tuple>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include "brindlecoast/net/client_internal.hpp"
#include "brindlecoast/net/scratch.hpp"
#include "brindlecoast/net/send_now.hpp"

namespace brindlecoast::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kReadChunk = 64 * 1024;
inline constexpr std::size_t kHeadRoom = 16 * 1024;

inline void throw_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec, "upstream");
}

inline UpstreamError failure(UpstreamError::Kind plain, UpstreamError::Kind timeout,
                             const boost::system::error_code& ec, std::string_view what) {
  if (ec == beast::error::timeout) return UpstreamError(timeout, std::string(what) + " timed out");
  return UpstreamError(plain, std::string(what) + ": " + ec.message());
}

// `Stream` is beast::tcp_stream or an SSL stream over one; `lowest(stream)`
// gives the tcp_stream that carries the time-outs.
template <class Stream, class Lowest>
class BasicConnection : public Connection {
 public:
  template <class... Args>
  explicit BasicConnection(Lowest lowest, Args&&... args) : stream_(std::forward<Args>(args)...), lowest_(lowest) {}

  using Connection::write;
  Task<void> write(std::span<const std::string_view> parts, Duration timeout) override {
    if (parts.size() > kMaxParts) throw std::invalid_argument("too many parts for one write");
    std::array<asio::const_buffer, kMaxParts> gathered;
    for (std::size_t i = 0; i < parts.size(); ++i) gathered[i] = asio::buffer(parts[i].data(), parts[i].size());
    const std::span<const asio::const_buffer> buffers(gathered.data(), parts.size());
    std::size_t sent = 0;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      // A plain connection sends at once what its socket takes.
      const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() == asio::cancellation_type::none) {
        const std::size_t total = asio::buffer_size(buffers);
        if (total == 0) co_return;
        sent = send_now(stream_.socket(), buffers);
        if (sent == total) co_return;
      }
    }
    beast::buffers_suffix<std::span<const asio::const_buffer>> rest(buffers);
    rest.consume(sent);
    lowest_(stream_).expires_after(timeout);
    auto [ec, n] = co_await asio::async_write(stream_, rest, kTuple);
    (void)n;
    lowest_(stream_).expires_never();
    throw_if_cancelled(ec);
    if (ec) throw failure(UpstreamError::Kind::Write, UpstreamError::Kind::WriteTimeout, ec, "upstream write");
  }

  Task<ReplyHead> read_head(bool head_request, Duration timeout) override {
    for (;;) {
      parser_.emplace();
      parser_->body_limit(boost::none);
      if (head_request) parser_->skip(true);
      // Room for the head and a small body in one read (a buffer without
      // room reads 512 bytes at a time).
      buffer_.reserve(kHeadRoom);
      lowest_(stream_).expires_after(timeout);
      auto [ec, n] = co_await http::async_read_header(stream_, buffer_, *parser_, kTuple);
      (void)n;
      lowest_(stream_).expires_never();
      throw_if_cancelled(ec);
      if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) {
        throw UpstreamError(UpstreamError::Kind::Closed, "upstream closed the connection without a reply");
      }
      if (ec == beast::error::timeout) throw UpstreamError(UpstreamError::Kind::ReadTimeout, "upstream read timed out");
      if (ec) throw UpstreamError(UpstreamError::Kind::Protocol, "upstream reply: " + ec.message());
      const int status = static_cast<int>(parser_->get().result_int());
      if (status >= 100 && status < 200 && status != 101) {
        // An interim reply: its head is complete; the final one follows.
        continue;
      }
      ReplyHead head;
      head.status = status;
      head.reason = std::string(parser_->get().reason());
      for (const auto& field : parser_->get()) {
        head.headers.add(std::string(field.name_string()), std::string(field.value()));
      }
      co_return head;
    }
  }

  Task<std::optional<std::string>> read_chunk(Duration timeout) override {
    // The buffer reads no more than its free room (at least 512 bytes): it
    // is given a whole chunk's room first, or the room of what is left of a
    // body of known length when that is less. Chunks are copied out of one
    // reused scratch area.
    if (parser_ && !parser_->is_done()) {
      const std::size_t room = detail::body_room(*parser_, kReadChunk);
      buffer_.reserve(buffer_.size() + room);
      if (scratch_.size() < room) scratch_.resize(room);
    }
    while (parser_ && !parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = scratch_.data();
      body.size = scratch_.size();
      body.more = true;
      lowest_(stream_).expires_after(timeout);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *parser_, kTuple);
      (void)n;
      lowest_(stream_).expires_never();
      if (ec == http::error::need_buffer) ec = {};
      throw_if_cancelled(ec);
      if (ec == beast::error::timeout) throw UpstreamError(UpstreamError::Kind::ReadTimeout, "upstream read timed out");
      if (ec) throw UpstreamError(UpstreamError::Kind::Read, "upstream body: " + ec.message());
      const std::size_t got = scratch_.size() - parser_->get().body().size;
      if (got > 0) co_return std::string(scratch_.data(), got);
    }
    // A pooled idle connection holds no body-sized room; the room of a head
    // it keeps, as its next reply would take it back.
    if (buffer_.capacity() > kHeadRoom) buffer_.shrink_to_fit();
    scratch_.resize(0);
    co_return std::nullopt;
  }

  bool body_done() const noexcept override { return parser_ && parser_->is_done(); }
  // A chunked body's buffered bytes may hold framing only, which would
  // leave the next read waiting: only the end counts as ready for it.
  bool body_ready() const noexcept override {
    return parser_ && (parser_->is_done() || (buffer_.size() != 0 && !parser_->chunked()));
  }
  bool keep_alive() const noexcept override { return parser_ && parser_->is_done() && parser_->keep_alive(); }

  bool usable_idle() noexcept override {
    if (buffer_.size() != 0) return false;
    auto& socket = lowest_(stream_).socket();
    if (!socket.is_open()) return false;
    char probe = 0;
    const ssize_t got = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void close() noexcept override {
    boost::system::error_code ignored;
    auto& socket = lowest_(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 protected:
  Stream stream_;
  Lowest lowest_;
  beast::flat_buffer buffer_;
  detail::Scratch scratch_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
};

// Resolves and connects the tcp_stream under its deadline. An IP address
// is connected to as it is: Asio's resolver runs getaddrinfo on a thread of
// its own, started for each event loop that resolves, which a client made
// per exchange would pay every time.
inline Task<void> connect_tcp(beast::tcp_stream& stream, const std::string& host, std::uint16_t port,
                              Duration timeout) {
  boost::system::error_code not_literal;
  const asio::ip::address address = asio::ip::make_address(host, not_literal);
  boost::system::error_code ec;
  if (!not_literal) {
    stream.expires_after(timeout);
    std::tie(ec) = co_await stream.async_connect(tcp::endpoint(address, port), kTuple);
  } else {
    tcp::resolver resolver(stream.get_executor());
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
    throw_if_cancelled(resolve_error);
    if (resolve_error) {
      throw UpstreamError(UpstreamError::Kind::Connect, "cannot resolve " + host + ": " + resolve_error.message());
    }
    stream.expires_after(timeout);
    auto [connect_error, endpoint] = co_await stream.async_connect(endpoints, kTuple);
    (void)endpoint;
    ec = connect_error;
  }
  stream.expires_never();
  throw_if_cancelled(ec);
  if (ec) throw failure(UpstreamError::Kind::Connect, UpstreamError::Kind::ConnectTimeout, ec, "connect to " + host);
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
}

// Connects the tcp_stream to the tunnel's proxy and asks it to CONNECT to
// host:port, all under one deadline; afterwards the stream carries the
// origin's bytes. A refusal or a malformed answer of the proxy is
// UpstreamError Kind::Connect.
inline Task<void> open_tunnel(beast::tcp_stream& stream, const Tunnel& tunnel, const std::string& host,
                              std::uint16_t port, Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  co_await connect_tcp(stream, tunnel.host, tunnel.port, timeout);
  const bool literal6 = host.find(':') != std::string::npos;
  const std::string authority = (literal6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!tunnel.authorization.empty()) request += "Proxy-Authorization: " + tunnel.authorization + "\r\n";
  request += "\r\n";
  stream.expires_at(deadline);
  auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(request), kTuple);
  (void)written;
  throw_if_cancelled(write_error);
  if (write_error) {
    stream.expires_never();
    throw failure(UpstreamError::Kind::Connect, UpstreamError::Kind::ConnectTimeout, write_error,
                  "CONNECT through the proxy " + tunnel.host);
  }
  // The answer is read byte by byte up to its blank line, so that nothing
  // of the origin's own bytes is taken from the stream; it is small and
  // bounded.
  std::string head;
  constexpr std::size_t kMaxHead = 16 * 1024;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= kMaxHead) {
      stream.expires_never();
      throw UpstreamError(UpstreamError::Kind::Connect, "the proxy's answer to CONNECT is too long");
    }
    char byte = 0;
    auto [read_error, got] = co_await stream.async_read_some(asio::buffer(&byte, 1), kTuple);
    throw_if_cancelled(read_error);
    if (read_error || got == 0) {
      stream.expires_never();
      throw failure(UpstreamError::Kind::Connect, UpstreamError::Kind::ConnectTimeout,
                    read_error ? read_error : asio::error::eof, "CONNECT through the proxy " + tunnel.host);
    }
    head += byte;
  }
  stream.expires_never();
  // "HTTP/1.x 2xx ..." opens the tunnel; anything else is the proxy's no.
  const bool ok = head.size() >= 12 && head.compare(0, 7, "HTTP/1.") == 0 && head[8] == ' ' && head[9] == '2' &&
                  std::isdigit(static_cast<unsigned char>(head[10])) && std::isdigit(static_cast<unsigned char>(head[11]));
  if (!ok) {
    const std::string line = head.substr(0, std::min(head.find("\r\n"), std::size_t{200}));
    throw UpstreamError(UpstreamError::Kind::Connect, "the proxy " + tunnel.host + " refused CONNECT: " + line);
  }
}

}  // namespace brindlecoast::net::detail
