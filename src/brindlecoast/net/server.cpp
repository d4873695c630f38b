// The server's connection handling (Beast's request parser lives here).

#include "brindlecoast/net/server.hpp"

#include <malloc.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <iostream>
#include <list>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include <boost/beast/websocket/rfc6455.hpp>

#include "brindlecoast/net/chunk_framing.hpp"
#include "brindlecoast/net/loop_internal.hpp"
#include "brindlecoast/net/scratch.hpp"
#include "brindlecoast/net/send_now.hpp"
#include "brindlecoast/net/server_internal.hpp"
#include "brindlecoast/net/trusted_host.hpp"

namespace brindlecoast::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::size_t kHeadRoom = 16 * 1024;
constexpr std::string_view kInvalidRequest = "Invalid HTTP request received.";

struct Connection {
  std::function<void()> close_idle;  // set while waiting for a request head
  CancelSource* exchange = nullptr;  // set while a request is handled
};


// No CR, LF or NUL: one pass over the text.
bool header_safe(std::string_view text) {
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// A number's decimal digits appended without a temporary string.
template <class Number>
void append_number(std::string& out, Number value) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

}  // namespace

struct Server::State {
  State(EventLoop& l, Handler h, ServerOptions o) : loop(l), handler(std::move(h)), options(std::move(o)) {}
  EventLoop& loop;
  Handler handler;
  ServerOptions options;
  std::atomic<bool> stop_requested{false};
  std::atomic<std::size_t> open{0};
  asio::steady_timer* stop_event = nullptr;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  bool draining = false;
  std::list<Connection*> connections;
  // Connections accepted so far, and when the last one closed (loop thread).
  std::uint64_t sessions = 0;
  std::chrono::steady_clock::time_point last_close{};
  asio::steady_timer* idle_timer = nullptr;

  std::ostream& log() { return options.log ? *options.log : std::cerr; }
  void error_line(const std::string& text) { log() << "ERROR:    " << text << "\n" << std::flush; }
};

namespace {

using State = Server::State;

// The parser refused the body's bytes (as opposed to the connection ending
// in the middle of it, which is the client going away).
bool framing_error(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_chunk).category() && ec != http::error::partial_message &&
         ec != http::error::end_of_stream && ec != http::error::need_buffer;
}

// The request body as the handler pulls it.
class ParsedBody : public BodyStream {
 public:
  ParsedBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
             bool expect_continue, Duration timeout)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        expect_continue_(expect_continue),
        timeout_(timeout),
        ended_(stream.get_executor(), asio::steady_timer::time_point::max()) {}

  Task<std::optional<std::string>> next() override {
    if (done_) co_return std::nullopt;
    if (expect_continue_ && !parser_.is_done()) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(timeout_);
      co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), asio::use_awaitable);
      stream_.expires_never();
    }
    // Reads take what the socket holds up to a whole chunk: the buffer
    // reads no more than its free room (at least 512 bytes), so it is given
    // the room first. The chunk is copied out of one reused scratch area.
    // A body of known length smaller than a chunk gets room for itself.
    if (!parser_.is_done()) {
      const std::size_t room = detail::body_room(parser_, kBodyChunk);
      buffer_.reserve(buffer_.size() + room);
      if (scratch_.size() < room) scratch_.resize(room);
    }
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = scratch_.data();
      body.size = scratch_.size();
      body.more = true;
      stream_.expires_after(timeout_);
      auto [ec, bytes] = co_await http::async_read_some(stream_, buffer_, parser_, kTuple);
      (void)bytes;
      stream_.expires_never();
      if (ec == http::error::need_buffer) ec = {};
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec, "request body");
      if (ec && framing_error(ec)) {
        malformed_ = true;
        throw MalformedBody("request body: " + ec.message());
      }
      if (ec) throw ClientDisconnect("request body: " + ec.message());
      const std::size_t got = scratch_.size() - parser_.get().body().size;
      if (got > 0) co_return std::string(scratch_.data(), got);
    }
    // An idle kept-alive connection holds no body-sized room; the room
    // of a head it keeps, as it would take it back for the next request.
    if (buffer_.capacity() > kHeadRoom) buffer_.shrink_to_fit();
    scratch_.resize(0);
    done_ = true;
    ended_.cancel();
    co_return std::nullopt;
  }

  bool finished() const noexcept override { return done_ || parser_.is_done(); }
  // The body broke its framing; whatever the handler made of that, the
  // answer is the client's error.
  bool malformed() const noexcept { return malformed_; }

  // Waits until the body has been read to its end.
  Task<void> wait_finished() {
    while (!finished()) {
      boost::system::error_code ec;
      co_await ended_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!finished()) co_return;  // cancelled
    }
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  bool expect_continue_;
  Duration timeout_;
  bool done_ = false;
  bool malformed_ = false;
  asio::steady_timer ended_;
  detail::Scratch scratch_;
};

// Watches the client socket once the body has been read: the end of the
// connection cancels the exchange. Data that arrives instead (a pipelined
// request) ends the watch without touching it.
Task<void> watch_disconnect(tcp::socket& socket, ParsedBody& body, CancelSource& exchange) {
  // The watch ends by being cancelled once the exchange is over, at every
  // request: its waits report that as an error code rather than throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await body.wait_finished();
  if (!body.finished()) co_return;
  // A peeking read rather than a readiness wait: the wait would have the
  // reactor watch the socket anew (a system call at every request), the
  // read is queued on the watch the socket already has.
  char probe = 0;
  auto [ec, got] = co_await socket.async_receive(asio::buffer(&probe, 1), tcp::socket::message_peek, kTuple);
  if (ec == asio::error::operation_aborted) co_return;
  if (ec || got == 0) exchange.cancel();
}

enum class Framing { Length, Chunked, Given, None };

// The response head. Framing headers are ours: the handler's
// "content-length" is kept only for Framing::Given; "connection" and
// "transfer-encoding" are always ours.
std::string head_text(int status, const Headers& headers, Framing framing, std::size_t length, bool keep_alive) {
  const std::string_view reason = reason_phrase(status);
  std::size_t size = reason.size() + 80;
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  head.append("HTTP/1.1 ");
  append_number(head, status);
  head.append(" ").append(reason).append("\r\n");
  for (const auto& [name, value] : headers) {
    if (name.empty() || !header_safe(name) || !header_safe(value)) continue;
    if (iequals(name, "connection") || iequals(name, "transfer-encoding")) continue;
    if (framing != Framing::Given && iequals(name, "content-length")) continue;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (framing == Framing::Length) {
    head.append("content-length: ");
    append_number(head, length);
    head.append("\r\n");
  }
  if (framing == Framing::Chunked) head.append("transfer-encoding: chunked\r\n");
  if (!keep_alive) head.append("connection: close\r\n");
  head.append("\r\n");
  return head;
}

// Writes the parts in their order in one gathered write: at once what the
// socket takes, asynchronously under the time limit what is left.
template <class Stream, std::size_t N>
Task<void> write_parts(Stream& stream, Duration timeout, std::array<std::string_view, N> parts) {
  std::array<asio::const_buffer, N> buffers;
  std::size_t total = 0;
  for (std::size_t i = 0; i < N; ++i) {
    buffers[i] = asio::buffer(parts[i].data(), parts[i].size());
    total += parts[i].size();
  }
  std::size_t sent = 0;
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() == asio::cancellation_type::none) {
    if (total == 0) co_return;
    sent = detail::send_now(stream.socket(), buffers);
    if (sent == total) co_return;
  }
  beast::buffers_suffix<std::array<asio::const_buffer, N>> rest(buffers);
  rest.consume(sent);
  stream.expires_after(timeout);
  co_await asio::async_write(stream, rest, asio::use_awaitable);
  stream.expires_never();
}

template <class Stream>
Task<void> write_all(Stream& stream, Duration timeout, std::string_view first, std::string_view second = {}) {
  const std::array<std::string_view, 2> parts{first, second};
  co_await write_parts(stream, timeout, parts);
}

// Writes a streamed body: each piece as soon as it is pulled, in one write
// with its chunk framing, the head still unsent (when the producer had the
// first piece in hand) and the last chunk (when the producer knows nothing
// follows). The head goes alone only when the first piece is not in hand:
// it is not held back for a piece that has yet to come.
Task<void> write_stream(beast::tcp_stream& stream, Duration timeout, BodyProducer& producer, std::string head,
                        bool chunked) {
  bool head_sent = false;
  bool ended = false;  // the last chunk is written
  detail::ChunkSizeLine line;
  for (;;) {
    if (!head_sent && !producer.ready()) {
      co_await write_all(stream, timeout, head);
      head_sent = true;
    }
    std::optional<std::string> piece = co_await producer.next();
    if (!piece) break;
    if (piece->empty()) continue;
    const std::string_view unsent = head_sent ? std::string_view() : std::string_view(head);
    const bool last = producer.at_end();
    if (chunked) {
      const std::array<std::string_view, 4> parts{unsent, line.of(piece->size()), *piece,
                                                  last ? detail::kChunkEndThenLast : detail::kChunkEnd};
      co_await write_parts(stream, timeout, parts);
      ended = last;
    } else {
      co_await write_all(stream, timeout, unsent, *piece);
    }
    head_sent = true;
    if (last) {
      // The producer said nothing follows: this pull only confirms it.
      if (std::optional<std::string> rest = co_await producer.next(); rest && !rest->empty()) {
        throw std::logic_error("a streamed body went on after its end");
      }
      break;
    }
  }
  const std::string_view unsent = head_sent ? std::string_view() : std::string_view(head);
  if (chunked && !ended) {
    co_await write_all(stream, timeout, unsent, detail::kLastChunk);
  } else if (!unsent.empty()) {
    co_await write_all(stream, timeout, unsent);
  }
}

// Writes the response; `keep_alive` turns false when the connection cannot
// carry another request.
Task<void> write_response(State& state, beast::tcp_stream& stream, const Request& request, Response& response,
                          bool& keep_alive) {
  const Duration timeout = state.options.body_timeout;
  if (state.draining) keep_alive = false;
  const bool head_only = request.method == "HEAD";
  const bool bodyless = response.status < 200 || response.status == 204 || response.status == 304;
  if (!response.stream) {
    std::string head = head_text(response.status, response.headers, bodyless ? Framing::None : Framing::Length,
                                 response.body.size(), keep_alive);
    co_await write_all(stream, timeout, head, head_only || bodyless ? std::string_view() : response.body);
    co_return;
  }
  const bool has_length = response.headers.contains("content-length");
  const bool chunked = !has_length && !bodyless && request.version >= 11;
  if (!has_length && !chunked && !bodyless) keep_alive = false;  // HTTP/1.0: the close ends the body
  const Framing framing = chunked ? Framing::Chunked : (has_length ? Framing::Given : Framing::None);
  bool complete = false;
  std::exception_ptr failure;
  try {
    std::string head = head_text(response.status, response.headers, framing, 0, keep_alive);
    if (head_only || bodyless) {
      co_await write_all(stream, timeout, head);
    } else {
      co_await write_stream(stream, timeout, *response.stream, std::move(head), chunked);
    }
    complete = true;
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await continue_after_cancellation();
    co_await shielded(response.stream->finish(complete));
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) {
    keep_alive = false;
    if (!is_cancellation(failure)) {
      bool write_failure = false;
      try {
        std::rethrow_exception(failure);
      } catch (const boost::system::system_error&) {
        write_failure = true;  // the client went away or stalled
      } catch (...) {
      }
      if (!write_failure) state.error_line("Exception in a streamed reply: " + describe(failure));
    }
  }
}

Task<void> exchange(State& state, Request& request, const ParsedBody& body, beast::tcp_stream& stream,
                    bool& keep_alive) {
  Response response;
  std::exception_ptr failure;
  try {
    response = co_await state.handler(request);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_cancellation(failure)) {
      keep_alive = false;
      co_return;
    }
    if (body.malformed()) {
      keep_alive = false;
      response = Response::text(400, std::string(kInvalidRequest));
    } else {
      state.error_line("Exception in the application: " + describe(failure));
      response = Response::text(500, "Internal Server Error");
    }
  }
  // The exchange ends normally whatever happens to the answer: the session
  // races it against the disconnect watcher, and a race waits for a success,
  // so a failure here would leave the session waiting on the watcher (which
  // waits for a body that may never end) until the server stops.
  try {
    co_await write_response(state, stream, request, response, keep_alive);
  } catch (...) {
    keep_alive = false;  // the client went away or stalled
  }
}

Task<void> handle_websocket(State& state, Request& request, beast::tcp_stream& stream, Connection& connection) {
  tcp::socket socket = stream.release_socket();
  auto websocket = make_server_websocket(&socket, request, state.options.websocket_message_limit);
  request.websocket = websocket;
  Response response;
  std::exception_ptr failure;
  CancelSource cancel;
  connection.exchange = &cancel;
  auto run = [](State& s, Request& r, Response& out, std::exception_ptr& error) -> Task<void> {
    try {
      out = co_await s.handler(r);
    } catch (...) {
      error = std::current_exception();
    }
  };
  co_await cancel.run(run(state, request, response, failure));
  connection.exchange = nullptr;
  if (failure && !is_cancellation(failure)) state.error_line("Exception in the application: " + describe(failure));
  if (websocket->accepted()) {
    if (websocket->close_code() == 0) {
      try {
        co_await continue_after_cancellation();
        co_await shielded(websocket->close(failure ? 1011 : 1000));
      } catch (...) {
      }
    }
    co_return;
  }
  if (failure) {
    if (is_cancellation(failure)) co_return;
    response = Response::text(500, "Internal Server Error");
  }
  beast::tcp_stream refusal(std::move(socket));
  bool keep_alive = false;
  try {
    co_await write_response(state, refusal, request, response, keep_alive);
  } catch (...) {
  }
}

// Waits at most `limit` for the connection's next bytes and reads what has
// come into `buffer`: false when nothing came in time, the client closed
// or the read failed (the connection then closes). A read rather than a
// readiness wait: the wait would have the reactor watch the socket anew (a
// system call at every request), and the head would take a read of its own
// afterwards.
Task<bool> read_next(beast::tcp_stream& stream, beast::flat_buffer& buffer, Duration limit) {
  stream.expires_after(limit);
  auto [ec, got] = co_await stream.async_read_some(buffer.prepare(kHeadRoom), kTuple);
  stream.expires_never();
  if (ec || got == 0) co_return false;
  buffer.commit(got);
  co_return true;
}

// The client's address and port, once per connection.
struct Peer {
  std::string host;
  std::uint16_t port = 0;
};

Peer peer_of(const tcp::socket& socket) {
  Peer peer;
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (!ec) {
    peer.host = endpoint.address().to_string();
    peer.port = endpoint.port();
  }
  return peer;
}

Request request_of(const http::request_parser<http::buffer_body>& parser, const Peer& peer) {
  const auto& head = parser.get();
  Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  const std::size_t question = request.target.find('?');
  request.raw_path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  request.path = percent_decode(request.raw_path);
  request.version = static_cast<int>(head.version());
  for (const auto& field : head) request.headers.add(std::string(field.name_string()), std::string(field.value()));
  request.client_host = peer.host;
  request.client_port = peer.port;
  return request;
}

// A head that names its host or its origin twice, or a host that is not
// host[:port], is refused: which of two hosts a layer would look at is
// anybody's guess, and a check that reads one while another reads the
// other can be walked around.
bool head_acceptable(const Headers& headers) {
  std::size_t hosts = 0;
  std::size_t origins = 0;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "host")) {
      if (++hosts > 1 || !parse_host(value)) return false;
    } else if (iequals(name, "origin") && ++origins > 1) {
      return false;
    }
  }
  return true;
}

// The codings a request body may name besides "chunked" that are known but
// not applied here.
bool known_coding(std::string_view name) {
  return iequals(name, "gzip") || iequals(name, "x-gzip") || iequals(name, "deflate") || iequals(name, "compress") ||
         iequals(name, "x-compress");
}

// The status that refuses the request's transfer coding, 0 when there is
// none to refuse. The one coding read is "chunked" alone: a coding the
// parser does not undo would be handed on as if it were the body, and a
// list it does not end with "chunked" leaves the body's end unknown (its
// bytes would be read as the next request). A list of known codings that
// ends in "chunked" is 501; anything else (an unknown name, "chunked" twice
// or not last, a parameter, an empty item) is 400.
int transfer_coding_refusal(const Headers& headers) {
  std::vector<std::string_view> codings;
  bool present = false;
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "transfer-encoding")) continue;
    present = true;
    std::string_view rest = value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) return 400;
      codings.push_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!present) return 0;
  if (codings.empty() || !iequals(codings.back(), "chunked")) return 400;
  if (codings.size() == 1) return 0;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (!known_coding(codings[i])) return 400;
  }
  return 501;
}

// Answers a request that cannot be served (400 unless told otherwise); the
// connection closes.
Task<void> refuse_request(beast::tcp_stream& stream, int status = 400) {
  const std::string_view text = status == 400 ? kInvalidRequest : reason_phrase(status);
  const std::string reply =
      head_text(status, {{"content-type", "text/plain; charset=utf-8"}}, Framing::Length, text.size(), false) +
      std::string(text);
  auto [ignored, n] = co_await asio::async_write(stream, asio::buffer(reply), kTuple);
  (void)n;
  (void)ignored;
}

Task<void> session(std::shared_ptr<State> state, tcp::socket socket) {
  Connection connection;
  state->connections.push_back(&connection);
  auto registered = std::prev(state->connections.end());
  ++state->open;
  ++state->sessions;
  struct Leave {
    State& state;
    std::list<Connection*>::iterator at;
    ~Leave() {
      state.connections.erase(at);
      --state.open;
      state.last_close = std::chrono::steady_clock::now();
    }
  } leave{*state, registered};

  const Peer peer = peer_of(socket);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    if (state->draining) break;
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(state->options.header_limit));
    parser.body_limit(boost::none);
    bool closed_idle = false;
    connection.close_idle = [&stream, &closed_idle] {
      closed_idle = true;
      boost::system::error_code ignored;
      stream.socket().cancel(ignored);
      stream.cancel();
    };
    if (buffer.size() == 0) {
      const Duration wait = first ? state->options.head_timeout : state->options.keep_alive_timeout;
      if (!co_await read_next(stream, buffer, wait) || closed_idle) break;
    }
    // Room for a whole head and a small body: the read takes what the
    // buffer has room for (512 bytes when it has none), so a head alone
    // would cost several reads and the body another.
    buffer.reserve(kHeadRoom);
    stream.expires_after(state->options.head_timeout);
    auto [ec, bytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    (void)bytes;
    connection.close_idle = nullptr;
    stream.expires_never();
    if (ec) {
      if (ec == http::error::header_limit) {
        const std::string reply = head_text(431, {}, Framing::Length, 0, false);
        auto [ignored, n] = co_await asio::async_write(stream, asio::buffer(reply), kTuple);
        (void)n;
        (void)ignored;
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::operation_aborted &&
                 ec != beast::error::timeout && ec != asio::error::connection_reset && !closed_idle) {
        co_await refuse_request(stream);
      }
      break;
    }
    first = false;
    Request request = request_of(parser, peer);
    if (!head_acceptable(request.headers)) {
      co_await refuse_request(stream);
      break;
    }
    if (const int refusal = transfer_coding_refusal(request.headers)) {
      co_await refuse_request(stream, refusal);
      break;
    }
    if (beast::websocket::is_upgrade(parser.get())) {
      co_await handle_websocket(*state, request, stream, connection);
      co_return;
    }
    const bool expect_continue = request.version >= 11 && iequals(request.headers.get("expect"), "100-continue");
    auto body = std::make_shared<ParsedBody>(stream, buffer, parser, expect_continue, state->options.body_timeout);
    request.body = body;
    bool keep_alive = parser.get().keep_alive() && !state->draining;
    CancelSource cancel;
    connection.exchange = &cancel;
    co_await (cancel.run(exchange(*state, request, *body, stream, keep_alive)) ||
              watch_disconnect(stream.socket(), *body, cancel));
    connection.exchange = nullptr;
    if (cancel.cancelled() || !keep_alive || !body->finished() || state->draining) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

Task<void> accept_loop(std::shared_ptr<State> state) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor& acceptor = *state->acceptor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: wait
      // a moment rather than spin.
      co_await sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(executor, session(state, std::move(socket)), asio::detached);
  }
}

// Runs on_idle once the server has been without connections for
// `idle_after`, after it served some since the last time.
Task<void> idle_watch(std::shared_ptr<State> state) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  state->idle_timer = &timer;
  std::uint64_t seen = 0;  // sessions when on_idle last ran
  while (!state->draining) {
    timer.expires_after(state->options.idle_after);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec || state->draining) break;
    if (state->open == 0 && state->sessions != seen &&
        std::chrono::steady_clock::now() - state->last_close >= state->options.idle_after) {
      seen = state->sessions;
      try {
        state->options.on_idle();
      } catch (const std::exception& e) {
        state->error_line(std::string("idle hook failed: ") + e.what());
      }
    }
  }
  state->idle_timer = nullptr;
}

std::string address_repr(const std::string& host, std::uint16_t port) {
  return "('" + host + "', " + std::to_string(port) + ")";
}

Task<void> run_hook(const std::function<Task<void>()>& hook) {
  if (hook) co_await hook();
}

Task<void> wait_until_quiet(State& state, Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!state.connections.empty() && std::chrono::steady_clock::now() < deadline) {
    co_await sleep_for(std::chrono::milliseconds(20));
  }
}

Task<void> serve(std::shared_ptr<State> state, int& status) {
  auto executor = co_await asio::this_coro::executor;
  {
    std::exception_ptr failure;
    try {
      co_await run_hook(state->options.startup);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      state->error_line(describe(failure));
      state->error_line("Application startup failed. Exiting.");
      status = 3;
      co_return;
    }
  }

  tcp::acceptor& acceptor = state->acceptor.emplace(executor);
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  auto address = asio::ip::make_address(state->options.host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, state->options.port);
  } else {
    tcp::resolver resolver(executor);
    auto [resolve_error, found] =
        co_await resolver.async_resolve(state->options.host, std::to_string(state->options.port), kTuple);
    ec = resolve_error;
    if (!ec && !found.empty()) endpoint = found.begin()->endpoint();
  }
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    state->error_line("[Errno " + std::to_string(ec.value()) + "] error while attempting to bind on address " +
                      address_repr(state->options.host, state->options.port) + ": " + ascii_lower(ec.message()));
    status = 1;
    co_await run_hook(state->options.shutdown);
    co_return;
  }

  asio::steady_timer stop_event(executor, asio::steady_timer::time_point::max());
  state->stop_event = &stop_event;
  asio::signal_set signals(executor);
  if (state->options.handle_signals) {
    // A process started with SIGINT ignored (the desktop's session
    // optimizer, which must outlive a Ctrl-C meant for the agent in the
    // foreground) keeps it ignored; SIGTERM still drains.
    struct sigaction interrupt {};
    if (::sigaction(SIGINT, nullptr, &interrupt) != 0 || interrupt.sa_handler != SIG_IGN) signals.add(SIGINT);
    signals.add(SIGTERM);
    signals.async_wait([&stop_event](const boost::system::error_code& error, int) {
      if (!error) stop_event.cancel();
    });
  }
  if (state->options.on_listening) state->options.on_listening(acceptor.local_endpoint().port());
  asio::co_spawn(executor, accept_loop(state), asio::detached);
  if (state->options.on_idle) asio::co_spawn(executor, idle_watch(state), asio::detached);

  if (!state->stop_requested) {
    boost::system::error_code wait_error;
    co_await stop_event.async_wait(asio::redirect_error(asio::use_awaitable, wait_error));
  }
  state->stop_event = nullptr;

  // Drain: no new connections, idle ones closed, running requests given the
  // graceful time-out, then cancelled.
  state->draining = true;
  if (state->idle_timer) state->idle_timer->cancel();
  if (state->options.on_drain) state->options.on_drain();
  signals.cancel(ec);
  acceptor.close(ec);
  for (Connection* connection : state->connections) {
    if (connection->close_idle) connection->close_idle();
  }
  co_await wait_until_quiet(*state, state->options.graceful_timeout);
  for (Connection* connection : state->connections) {
    if (connection->exchange) connection->exchange->cancel();
    if (connection->close_idle) connection->close_idle();
  }
  co_await wait_until_quiet(*state, std::chrono::seconds(10));
  co_await run_hook(state->options.shutdown);
  if (!state->connections.empty()) state->loop.stop();
}

}  // namespace

Server::Server(EventLoop& loop, Handler handler, ServerOptions options)
    : state_(std::make_shared<State>(loop, std::move(handler), std::move(options))) {}

Server::~Server() = default;

int Server::run() {
  int status = 0;
  state_->loop.run(serve(state_, status));
  return status;
}

void Server::request_stop() {
  state_->stop_requested = true;
  auto state = state_;
  asio::post(state_->loop.executor(), [state] {
    if (state->stop_event) state->stop_event->cancel();
  });
}

std::size_t Server::connections() const noexcept { return state_->open; }

void release_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace brindlecoast::net
