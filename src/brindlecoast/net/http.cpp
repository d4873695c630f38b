/*
 * Supplies the in-memory request body, the ready-made responses, middleware composition and small
 * HTTP text helpers. body_of hides its stream behind BodyStream, so read_body drains it through
 * the same next() calls as any other body. The response builders fill a plain Response and share
 * no state; error goes through json, which serialises the value. percent_decode and reason_phrase
 * depend only on their arguments.
 */
#include "brindlecoast/net/http.hpp"

#include "brindlecoast/core/text.hpp"

namespace brindlecoast::net {

namespace {

class MemoryBody : public BodyStream {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  // Gives the bytes as one chunk, or no chunk at all when they are empty. done_ is set before the
  // move, so a later pull never reaches the moved-from string.
  Task<std::optional<std::string>> next() override {
    if (done_) co_return std::nullopt;
    done_ = true;
    if (bytes_.empty()) co_return std::nullopt;
    co_return std::move(bytes_);
  }
  bool finished() const noexcept override { return done_; }

 private:
  std::string bytes_;
  bool done_ = false;
};

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::shared_ptr<BodyStream> body_of(std::string bytes) { return std::make_shared<MemoryBody>(std::move(bytes)); }

Task<void> BodyProducer::finish(bool) { co_return; }

// Consumes the stream: chunks pulled earlier are missing from the result, and a second call on an
// in-memory body gives an empty string.
Task<std::string> Request::read_body() {
  std::string out;
  while (auto chunk = co_await body->next()) out += *chunk;
  co_return out;
}

Response Response::json(int status, const core::Json& value, Headers headers) {
  Response response;
  response.status = status;
  response.headers = std::move(headers);
  response.headers.add("content-type", "application/json");
  response.body = core::dumps(value);
  return response;
}

Response Response::text(int status, std::string body, std::string content_type) {
  Response response;
  response.status = status;
  response.headers.add("content-type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

Response Response::error(int status, std::string_view code, Headers headers) {
  return json(status, core::Json::object({{"error", core::Json::object({{"type", std::string(code)}})}}),
              std::move(headers));
}

Response Response::websocket_refusal() {
  Response response;
  response.status = 403;
  return response;
}

Handler wrap(Handler inner, const std::vector<Middleware>& layers) {
  Handler handler = std::move(inner);
  for (const Middleware& layer : layers) {
    // With layers {a, b} the first pass builds a around inner and the second b around that, so b
    // sees the request first. The closure holds its own copy of the layer, but the coroutine reads
    // its captures through the closure, so the handler must outlive the task it returned.
    handler = [layer, next = std::move(handler)](Request& request) -> Task<Response> {
      co_return co_await layer(request, next);
    };
  }
  return handler;
}

std::string percent_decode(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Both digits must lie inside the input. Output is not scanned again: "%2541" gives "%41", not
    // "A".
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int high = hex_value(raw[i + 1]);
      int low = hex_value(raw[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(raw[i]);
  }
  // UTF-8 is checked only once all bytes are collected, because one character can span several
  // escapes, as "%C3%A9" does. Pure ASCII needs no such pass.
  if (core::text::is_ascii(bytes)) return bytes;
  return core::text::decode_utf8_replace(bytes);
}

std::string_view reason_phrase(int status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace brindlecoast::net
