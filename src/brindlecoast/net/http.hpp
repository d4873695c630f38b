#pragma once
// Requests, responses and handlers of the HTTP kit.
//
// A request carries its head as received (method, raw target, the path
// percent-decoded once, the raw query, the header list) and its body as a
// stream of chunks that the handler pulls; nothing limits the body's size
// here. A response carries a whole body or a producer of chunks; a producer's
// chunks go out as HTTP/1.1 chunks, each flushed as soon as it is produced.
// WebSocket handshakes reach the same handlers as requests whose `websocket`
// member is set; a handler that answers without accepting refuses the
// handshake with its response (a plain refusal is 403).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/headers.hpp"
#include "brindlecoast/net/task.hpp"

namespace brindlecoast::net {

// The request body, pulled chunk by chunk. The first pull of a request that
// asked for "Expect: 100-continue" sends the interim 100 answer.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next chunk; nothing once the body has ended.
  virtual Task<std::optional<std::string>> next() = 0;
  // True once next() has returned nothing.
  virtual bool finished() const noexcept = 0;
};

// A body already in memory (tests, rewritten requests).
std::shared_ptr<BodyStream> body_of(std::string bytes);

// A streamed response body. next() is pulled until it gives nothing;
// finish() runs exactly once afterwards, shielded from cancellation, with
// `complete` true only when every chunk reached the client (it also runs
// when the client went away or the server gave up on the reply, and when
// the body was never pulled, as for HEAD).
class BodyProducer {
 public:
  virtual ~BodyProducer() = default;
  virtual Task<std::optional<std::string>> next() = 0;
  virtual Task<void> finish(bool complete);
  // True when the next pull completes without waiting for anything (its
  // piece, or the end, is in hand): the server then sends the head with
  // it rather than alone. False when unknown.
  virtual bool ready() const noexcept { return false; }
  // True when the next pull gives nothing: the server ends the body in the
  // write of its last piece. False when unknown.
  virtual bool at_end() const noexcept { return false; }
};

struct WebSocketMessage {
  bool text = true;
  std::string data;
};

// The server side of one WebSocket connection.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Completes the handshake with 101; `headers` go into the answer.
  virtual Task<void> accept(Headers headers = {}, std::optional<std::string> subprotocol = std::nullopt) = 0;
  virtual bool accepted() const noexcept = 0;
  // The next message; nothing once the peer closed (see close_code()).
  virtual Task<std::optional<WebSocketMessage>> receive() = 0;
  virtual Task<void> send(WebSocketMessage message) = 0;
  // Sends a close frame with `code` and `reason`.
  virtual Task<void> close(int code = 1000, std::string reason = {}) = 0;
  // The code of the close frame the peer sent, 1006 when the connection
  // ended without one, 0 while open.
  virtual int close_code() const noexcept = 0;
  // Rewrites the headers of the 101 answer just before it goes out (the
  // compatibility layer mirrors its response headers here).
  std::vector<std::function<void(Headers&)>> accept_filters;
};

struct Request {
  std::string method;
  std::string target;    // the request-target exactly as received
  std::string raw_path;  // the target before "?", undecoded
  std::string path;      // raw_path percent-decoded once (UTF-8, bad bytes U+FFFD)
  std::string query;     // after the first "?", undecoded, without "?"
  int version = 11;      // 10 or 11
  Headers headers;
  std::string client_host;
  std::uint16_t client_port = 0;
  std::shared_ptr<BodyStream> body = body_of({});
  // Set for a WebSocket handshake.
  std::shared_ptr<WebSocket> websocket;
  // Path parameters of the matched route; for a mount, "path" holds the
  // rest of the path after the mount's prefix (beginning with "/").
  std::map<std::string, std::string> params;

  bool is_websocket() const noexcept { return websocket != nullptr; }
  // The whole body (pulls every remaining chunk).
  Task<std::string> read_body();
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is streamed from it and `body` is ignored.
  std::shared_ptr<BodyProducer> stream;

  // `value` in the wire JSON form with content-type application/json.
  static Response json(int status, const core::Json& value, Headers headers = {});
  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  // A compact {"error":{"type":code}} answer.
  static Response error(int status, std::string_view code, Headers headers = {});
  // The refusal of a WebSocket handshake before it is accepted.
  static Response websocket_refusal();
};

// A handler answers one request (or WebSocket handshake).
using Handler = std::function<Task<Response>(Request&)>;
// A middleware layer gets the request and the rest of the chain.
using Middleware = std::function<Task<Response>(Request&, const Handler& next)>;

// Wraps `inner` in `layers`; the last layer given is outermost, so a request
// meets the layers in the reverse order of their listing.
Handler wrap(Handler inner, const std::vector<Middleware>& layers);

// Percent-decodes `raw` once; byte runs are read as UTF-8 with invalid
// sequences replaced by U+FFFD; "+" stays "+"; a "%" not followed by two
// hexadecimal digits stays as it is.
std::string percent_decode(std::string_view raw);

// The reason phrase of a status code ("OK", "Not Found", ...; empty when
// unknown).
std::string_view reason_phrase(int status) noexcept;

}  // namespace brindlecoast::net
