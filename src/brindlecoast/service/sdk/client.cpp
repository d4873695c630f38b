/*
 * Sends the recovery contract's requests and checks the replies before handing them on. Caller
 * text that goes into a path is first held to a fixed form; the request then passes through
 * call(), which adds the headers, lets Http::request() run the exchange and parses a 2xx body as
 * JSON. Storing and recovering also compare the reply's digest and lengths with the bytes at hand,
 * so a wrong answer ends in RecoveryError instead of wrong data. The base URL is checked once, at
 * construction, and kept without trailing slashes because the paths appended to it begin with one.
 */
#include <chrono>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/url.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/sdk.hpp"

namespace brindlecoast::service::sdk {

using core::Json;
using core::JsonObject;

namespace {

// Replies are JSON objects: a chunk of 65,536 bytes is some 87 KB of base64.
constexpr std::size_t kMaxReply = 16 * 1024 * 1024;

// The handle is pasted into a URL path without escaping, so this check is what keeps a slash, a
// question mark or a percent sign out of the request. The prefix takes 4 of the 47 characters,
// which leaves 43 letters, digits, underscores or hyphens.
bool handle_form(const Json& handle) {
  if (!handle.is_string()) return false;
  const std::string& text = handle.as_string();
  if (text.size() != 47 || !text.starts_with("pmo_")) return false;
  for (std::size_t i = 4; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// Only lower-case letters and hyphens pass, so an action stays a single path segment: "a-b" is
// accepted, while "a/b", "A" and "a1" are not.
bool action_form(std::string_view action) {
  if (action.empty()) return false;
  for (char c : action) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

// An exact integer member, else nothing (a boolean is no integer).
std::optional<std::int64_t> integer(const Json& object, std::string_view name) {
  // A value that is not an object yields nothing, just as a missing member does. An empty optional
  // is unequal to every number, so the callers' comparisons reject a missing member without
  // testing for it.
  const Json* value = object.is_object() ? object.find(name) : nullptr;
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  return value->as_int();
}

}  // namespace

Http::Http(double timeout) : timeout_(timeout) {}

Http::Reply Http::request(const std::string& method, const std::string& url, const net::Headers& headers,
                          const std::string& body, std::size_t max_body) {
  if (closed_) throw net::UpstreamError(net::UpstreamError::Kind::Closed, "the HTTP client is closed");
  // The one limit serves twice: for each stage in the client options, and for the whole exchange
  // in within(), where a peer that keeps sending a little at a time would otherwise never run out
  // of time.
  const auto limit = std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(timeout_));
  Reply reply;
  net::EventLoop loop(1);
  loop.run([&]() -> net::Task<void> {
    net::ClientOptions options;
    options.connect_timeout = limit;
    options.read_timeout = limit;
    options.write_timeout = limit;
    options.pool_timeout = limit;
    options.max_connections = 1;
    options.max_idle = 0;
    const net::Executor executor = co_await net::current_executor();
    net::HttpClient http(executor, options);
    // The failure is kept rather than thrown on, so that http.close() runs on the success and
    // error paths alike, while the loop is still running.
    std::exception_ptr failure;
    auto exchange = [&]() -> net::Task<void> {
      net::ClientRequest request;
      request.method = method;
      request.url = url;
      request.headers = headers;
      request.body = body;
      std::unique_ptr<net::ClientResponse> response = co_await http.send(std::move(request));
      reply.status = response->status;
      reply.headers = response->headers;
      // A redirect's or refusal's body is not needed.
      if (reply.status >= 200 && reply.status < 300) {
        reply.body = co_await response->read_all(max_body);
      } else {
        response->close();
      }
    };
    try {
      // A false result means the limit passed before the exchange ended; it is reported as a read
      // time-out, whichever stage was under way.
      if (!co_await net::within(limit, exchange())) {
        failure = std::make_exception_ptr(net::UpstreamError(net::UpstreamError::Kind::ReadTimeout, "request timed out"));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    http.close();
    if (failure) std::rethrow_exception(failure);
  }());
  return reply;
}

std::string checked_origin(std::string_view base_url) {
  core::url::SplitUrl parts;
  try {
    parts = core::url::split(base_url);
  } catch (const core::InvalidValue&) {
    throw core::InvalidValue("A valid gateway origin is required");
  }
  if ((parts.scheme != "http" && parts.scheme != "https") || parts.hostname.empty() || !parts.username.empty() ||
      !parts.password.empty() || !parts.query.empty() || !parts.fragment.empty() ||
      base_url.find('@') != std::string_view::npos) {
    throw core::InvalidValue("A valid gateway origin is required");
  }
  // A key goes over plain HTTP only to this machine's loopback names; any
  // other host, whatever it resolves to, could read it on the way.
  if (parts.scheme == "http" && parts.hostname != "localhost" && parts.hostname != "127.0.0.1" &&
      parts.hostname != "::1") {
    throw core::InvalidValue("Remote gateways must use HTTPS");
  }
  std::string_view trimmed = base_url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

PelmoraClient::PelmoraClient(std::string_view base_url, std::string api_key)
    : PelmoraClient(base_url, std::move(api_key), Options{}) {}

PelmoraClient::PelmoraClient(std::string_view base_url, std::string api_key, Options options)
    : base_url_(checked_origin(base_url)) {
  // An empty key means no key header at all, not a header with an empty value.
  if (!api_key.empty()) headers_.add("x-pelmora-key", std::move(api_key));
  // A client passed in stays unowned, so close() leaves it alone and options.timeout goes unused.
  if (options.client) {
    client_ = std::move(options.client);
  } else {
    client_ = std::make_shared<Http>(options.timeout);
    owned_ = true;
  }
}

void PelmoraClient::close() noexcept {
  // The pointer is kept after closing, so a later call on an owned client fails with UpstreamError
  // rather than reaching a null pointer.
  if (owned_ && client_) client_->close();
}

Json PelmoraClient::call(const std::string& method, const std::string& path, const std::optional<Json>& body) {
  // A copy, so the content type of a request with a body does not stay in headers_ for later
  // requests without one.
  net::Headers headers = headers_;
  std::string text;
  if (body) {
    headers.set("content-type", "application/json");
    text = core::dumps(*body);
  }
  Http::Reply reply = client_->request(method, base_url_ + path, headers, text, kMaxReply);
  if (reply.status < 200 || reply.status > 299) {
    throw StatusError(reply.status, "HTTP " + std::to_string(reply.status) + " from " + method + " " + path);
  }
  return core::strict_loads(reply.body);
}

Json PelmoraClient::store_bytes(std::string_view raw, const Json& ttl) {
  // Checked before encoding, which makes the text a third longer: 4,000,000 bytes, still accepted,
  // become 5,333,336 characters of base64.
  if (raw.size() > kMaxOriginal) throw core::InvalidValue("Original must be bytes, at most 4 MB");
  JsonObject body;
  body.set("data_base64", Json(core::base64_encode(raw)));
  body.set("ttl", ttl);
  body.set("retrieval_capability", "pelmora.originals.v1");
  Json record = call("POST", "/pelmora/originals", Json(std::move(body)));
  const Json* digest = record.is_object() ? record.find("sha256") : nullptr;
  const std::optional<std::int64_t> bytes = integer(record, "bytes");
  // Both values are computed here from `raw`, never taken from the reply. The error comes after
  // the POST, so the service may already hold an original when this throws.
  if (digest == nullptr || !digest->is_string() || digest->as_string() != core::sha256_hex(raw) || !bytes ||
      *bytes != static_cast<std::int64_t>(raw.size())) {
    throw RecoveryError("Stored original checksum or length differs");
  }
  return record;
}

std::string PelmoraClient::recover_bytes(const Json& record) {
  const std::optional<std::int64_t> size = integer(record, "bytes");
  // An absent size is MissingKey; one that is present but not an integer, negative or too large is
  // RecoveryError below.
  if (!record.is_object() || record.find("bytes") == nullptr) throw core::MissingKey("bytes");
  if (!size || *size < 0 || *size > static_cast<std::int64_t>(kMaxOriginal)) {
    throw RecoveryError("Invalid original size");
  }
  const Json& handle = record.at("handle");
  if (!handle_form(handle)) throw RecoveryError("Invalid original handle");
  const Json& digest = record.at("sha256");
  std::string joined;
  std::int64_t offset = 0;
  // Full chunks need at most 62 rounds, since 4,000,000 / 65,536 is a little over 61. A service
  // that sends much shorter chunks can use up the 64 rounds before the end.
  for (int round = 0; round < kRecoveryRequests; ++round) {
    const Json part = call("GET", "/pelmora/originals/" + handle.as_string() + "?mode=bytes&start=" +
                                      std::to_string(offset), std::nullopt);
    const Json* data = part.is_object() ? part.find("data_base64") : nullptr;
    std::optional<std::string> chunk;
    if (data != nullptr && data->is_string()) chunk = core::base64_decode(data->as_string());
    if (!chunk) throw RecoveryError("Invalid recovery bytes");
    const std::int64_t length = static_cast<std::int64_t>(chunk->size());
    // Safe to look up without another object test: a chunk exists only if `part` was an object.
    const Json* echoed = part.find("sha256");
    // Each reply must describe the range that was asked for. For an original of 100,000 bytes the
    // first full chunk must say start 0 and end 65,536, the second start 65,536 and end 100,000
    // with 34,464 bytes. Checking the end against the size before appending keeps `joined` within
    // the declared length.
    if (echoed == nullptr || *echoed != digest || integer(part, "original_bytes") != size ||
        integer(part, "start") != offset || integer(part, "end") != std::optional<std::int64_t>(offset + length) ||
        chunk->size() > kMaxChunk || offset + length > *size) {
      throw RecoveryError("Inconsistent recovery range");
    }
    joined += *chunk;
    offset += length;
    // Tested before the progress check, so an original of 0 bytes finishes in the first round with
    // an empty chunk, and the last chunk needs no next_start.
    if (offset == *size) {
      // The echoed digest only shows that the replies agree with the record; hashing the joined
      // bytes shows that the content does.
      if (!digest.is_string() || core::sha256_hex(joined) != digest.as_string()) {
        throw RecoveryError("Recovered original checksum differs");
      }
      return joined;
    }
    // An empty chunk short of the end would ask for the same offset again until the rounds ran
    // out.
    if (length == 0 || integer(part, "next_start") != offset) throw RecoveryError("Recovery made no progress");
  }
  throw RecoveryError("Recovery call budget exceeded");
}

Json PelmoraClient::delete_original(const Json& handle) {
  if (!handle_form(handle)) throw RecoveryError("Invalid original handle");
  Json reply = call("DELETE", "/pelmora/originals/" + handle.as_string(), std::nullopt);
  // Returns the member as the service sent it, so the caller must look at its value.
  return reply.at("deleted");
}

Json PelmoraClient::compress(const Json& text, const Json& fidelity) {
  return call("POST", "/pelmora/compress", Json::object({{"text", text}, {"fidelity", fidelity}}));
}

Json PelmoraClient::component(std::string_view action, const JsonObject& members) {
  if (!action_form(action)) throw core::InvalidValue("Invalid component action");
  return call("POST", "/pelmora/v1/" + std::string(action), Json(members));
}

}  // namespace brindlecoast::service::sdk
