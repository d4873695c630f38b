/*
 * Speaks JSON-RPC to an MCP server over HTTP POST. A request or notification passes through post,
 * which puts the exchange under a deadline, and send, which builds the HTTP request and follows
 * permitted redirects. The answer is then picked out of a JSON body or an event stream by its id,
 * and becomes either a result or a thrown RpcError. The session id and the negotiated version are
 * remembered from earlier exchanges and added to the headers of later ones, so initialize belongs
 * before other calls. Once close has run, post refuses further messages.
 */
#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/url.hpp"
#include "brindlecoast/service/mcp_client.hpp"

namespace brindlecoast::service::mcp_client {

using core::Json;
using core::JsonArray;
using core::JsonObject;
using net::Task;

namespace {

constexpr int kMaxRedirects = 5;

// The port of an authority as written, else the scheme's default.
std::string port_of(const core::url::SplitUrl& parts) {
  std::string_view netloc = parts.netloc;
  // User information may itself contain a colon, so it is cut off before the port is looked for.
  if (const std::size_t at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
  const std::size_t bracket = netloc.rfind(']');
  const std::size_t colon = netloc.rfind(':');
  // A colon inside the brackets belongs to an IPv6 address: "[::1]" gets the scheme's default,
  // while "[::1]:8443" gives "8443".
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    std::string_view port = netloc.substr(colon + 1);
    if (!port.empty()) return std::string(port);
  }
  return parts.scheme == "https" ? "443" : "80";
}

// The media type of a content-type value, lower case, without parameters.
std::string media_type(std::string_view value) {
  const std::size_t semicolon = value.find(';');
  // Without a semicolon the position is npos, and substr then takes the whole value.
  // "Application/JSON ; charset=utf-8" ends up as "application/json".
  std::string_view type = value.substr(0, semicolon);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return core::ascii::lower(type);
}

// Our answer among the messages of one JSON value (a message or a batch):
// the response whose id is `id`.
const Json* answer_in(const Json& value, const Json& id) {
  auto is_ours = [&id](const Json& message) {
    // A server's own request may happen to carry the same id as ours; its "method" member tells it
    // apart from a response.
    if (!message.is_object() || message.find("method") != nullptr) return false;
    const Json* got = message.find("id");
    return got != nullptr && *got == id && (message.find("result") != nullptr || message.find("error") != nullptr);
  };
  if (is_ours(value)) return &value;
  if (value.is_array()) {
    for (const Json& message : value.as_array()) {
      if (is_ours(message)) return &message;
    }
  }
  return nullptr;
}

// An "error" member wins over a "result". Error members that are missing or of the wrong type are
// replaced rather than trusted to be there: the code falls back to -32603, JSON-RPC's internal
// error, and the data to null.
Json result_of(const Json& answer) {
  if (const Json* error = answer.find("error")) {
    const Json* code = error->is_object() ? error->find("code") : nullptr;
    const Json* message = error->is_object() ? error->find("message") : nullptr;
    const Json* data = error->is_object() ? error->find("data") : nullptr;
    throw RpcError(code != nullptr && code->is_integer() ? static_cast<int>(code->as_int()) : -32603,
                   message != nullptr && message->is_string() ? message->as_string() : "JSON-RPC error",
                   data != nullptr ? *data : Json());
  }
  return answer.at("result");
}

// Reads the rest of a body into `into`, at most `limit` bytes in all.
Task<void> read_capped(net::ClientResponse& response, std::string& into, std::size_t limit) {
  while (std::optional<std::string> chunk = co_await response.next()) {
    // Subtracting from the limit, with the size clamped to it, can neither overflow nor wrap below
    // zero. With a limit of 4096 and 4000 bytes held, a chunk of 96 still fits and one of 97
    // throws before it is appended.
    if (chunk->size() > limit - std::min(limit, into.size())) {
      response.close();
      throw AnswerLimit(limit);
    }
    into += *chunk;
  }
}

}  // namespace

// Scheme, host and effective port must all agree; paths play no part. A URL that cannot be split,
// or lacks a scheme or host, matches nothing, not even itself.
bool same_origin(std::string_view a, std::string_view b) {
  try {
    const core::url::SplitUrl x = core::url::split(a);
    const core::url::SplitUrl y = core::url::split(b);
    return !x.scheme.empty() && x.scheme == y.scheme && !x.hostname.empty() && x.hostname == y.hostname &&
           port_of(x) == port_of(y);
  } catch (const core::InvalidValue&) {
    return false;
  }
}

// Resolves two forms of location: an absolute path, joined to the scheme and authority of `base`,
// and a full http or https URL. Others, such as "next" or "//host/path", give nothing, which send
// treats as a redirect it cannot follow.
std::optional<std::string> redirect_target(std::string_view base, std::string_view location) {
  if (location.starts_with("/") && !location.starts_with("//")) {
    core::url::SplitUrl parts;
    try {
      parts = core::url::split(base);
    } catch (const core::InvalidValue&) {
      return std::nullopt;
    }
    if (parts.scheme.empty() || parts.netloc.empty()) return std::nullopt;
    return parts.scheme + "://" + parts.netloc + std::string(location);
  }
  if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
  return std::nullopt;
}

Client::Client(net::HttpClient& http, Options options) : http_(http), options_(std::move(options)) {}

net::Headers Client::request_headers() const {
  net::Headers headers = options_.headers;
  headers.set("accept", "application/json, text/event-stream");
  headers.set("content-type", "application/json");
  // Both values are empty until the server has supplied them, so the first initialize request goes
  // out without these two headers.
  if (!session_id_.empty()) headers.set("mcp-session-id", session_id_);
  if (!negotiated_.empty()) headers.set("mcp-protocol-version", negotiated_);
  return headers;
}

// Returns any response outside 300 to 399, error statuses included, and leaves judging it to the
// caller.
Task<std::unique_ptr<net::ClientResponse>> Client::send(std::string method, std::string body) {
  std::string url = options_.url;
  for (int hop = 0;; ++hop) {
    net::ClientRequest request;
    // Method and body are copied, not moved, because a later hop sends them again.
    request.method = method;
    request.url = url;
    request.headers = request_headers();
    if (method == "DELETE") request.headers.remove("content-type");
    request.body = body;
    request.timeout = options_.timeout;
    std::unique_ptr<net::ClientResponse> response = co_await http_.send(std::move(request));
    const int status = response->status;
    if (status < 300 || status >= 400) co_return response;
    response->close();
    const std::optional<std::string_view> location = response->headers.find("location");
    // 307 and 308 are the redirects that require the method and body to be kept, which this loop
    // does. Hops 0 to 4 may be followed, so a sixth redirect in a row throws.
    const bool followable = options_.same_origin_redirects && (status == 307 || status == 308) && hop < kMaxRedirects;
    std::optional<std::string> next = location ? redirect_target(url, *location) : std::nullopt;
    // Each hop carries the configured headers and the session id, so the target must share the
    // origin of the URL just asked; otherwise they would go to another host.
    if (!followable || !next || !same_origin(url, *next)) {
      throw TransportError("MCP server answered with a redirect (HTTP " + std::to_string(status) + ")", status);
    }
    url = std::move(*next);
  }
}

Task<Json> Client::read_answer(net::ClientResponse& response, const Json& id, std::size_t limit) {
  const std::string type = media_type(response.headers.get("content-type"));
  if (type == "text/event-stream") {
    EventReader reader(limit);
    std::size_t taken = 0;
    while (std::optional<std::string> chunk = co_await response.next()) {
      // Counts every byte of the stream, including comments and unrelated messages, so many small
      // events together can reach the limit even though each fits the reader's own.
      taken += chunk->size();
      if (taken > limit) {
        response.close();
        throw AnswerLimit(limit);
      }
      for (const Event& event : reader.feed(*chunk)) {
        if (event.type != "message") continue;
        Json value;
        try {
          value = core::strict_loads(event.data);
        } catch (const core::Error&) {
          response.close();
          throw TransportError("MCP server sent an event that is not JSON");
        }
        // Other messages, such as notifications sent ahead of the answer, are passed over and
        // reading goes on.
        if (const Json* ours = answer_in(value, id)) {
          // Ours is in: the rest of the stream is not waited for.
          Json answer = *ours;
          response.close();
          co_return answer;
        }
      }
    }
    throw TransportError("MCP event stream ended without an answer");
  }
  if (type != "application/json") {
    response.close();
    throw TransportError("MCP server answered with content type '" + type + "'", response.status);
  }
  std::string body;
  co_await read_capped(response, body, limit);
  Json value;
  try {
    value = core::strict_loads(body);
  } catch (const core::Error&) {
    throw TransportError("MCP server answered with text that is not JSON");
  }
  const Json* ours = answer_in(value, id);
  if (ours == nullptr) throw TransportError("MCP server's answer is not the response to our request");
  co_return *ours;
}

// The whole exchange of one message under the deadline: nothing comes back
// for a notification.
Task<std::optional<Json>> Client::post(Json message, std::optional<Json> id, std::size_t limit) {
  if (closed_) throw TransportError("the MCP session is closed");
  // The exchange writes to these locals through references, and session_id_ is set only after it
  // has finished in time. A timed-out or failed exchange therefore leaves the session as it was.
  std::optional<Json> answer;
  std::string new_session;
  auto exchange = [&]() -> Task<void> {
    std::unique_ptr<net::ClientResponse> response = co_await send("POST", core::dumps(message));
    const int status = response->status;
    if (status < 200 || status >= 300) {
      std::string body;
      try {
        // Up to 4096 bytes are accepted, of which the error quotes the first 512. If reading fails
        // with a TransportError, what arrived before it is still quoted.
        co_await read_capped(*response, body, 4096);
      } catch (const TransportError&) {
      }
      response->close();
      std::string shown = body.substr(0, 512);
      throw TransportError("MCP server answered HTTP " + std::to_string(status) + (shown.empty() ? "" : ": " + shown),
                           status);
    }
    if (std::optional<std::string_view> session = response->headers.find("mcp-session-id")) {
      new_session = std::string(*session);
    }
    if (!id) {
      response->close();
      co_return;
    }
    answer = co_await read_answer(*response, *id, limit);
  };
  if (!co_await net::within(options_.timeout, exchange())) {
    throw TransportError("MCP request timed out");
  }
  // The first session id is kept; one named by a later response does not replace it.
  if (!new_session.empty() && session_id_.empty()) session_id_ = std::move(new_session);
  co_return answer;
}

// A `max_answer` of 0 means the configured limit. Null params leave the member out, while an empty
// object is sent as such.
Task<Json> Client::request(std::string_view method, Json params, std::size_t max_answer) {
  const Json id(next_id_++);
  JsonObject message{{"jsonrpc", "2.0"}, {"id", id}, {"method", Json(std::string(method))}};
  if (!params.is_null()) message.set("params", std::move(params));
  std::optional<Json> answer =
      co_await post(Json(std::move(message)), id, max_answer != 0 ? max_answer : options_.max_answer);
  // With an id given, post either fills in the answer or throws, so there is a value to
  // dereference.
  co_return result_of(*answer);
}

Task<void> Client::notify(std::string_view method, Json params) {
  JsonObject message{{"jsonrpc", "2.0"}, {"method", Json(std::string(method))}};
  if (!params.is_null()) message.set("params", std::move(params));
  co_await post(Json(std::move(message)), std::nullopt, options_.max_answer);
}

Task<Json> Client::initialize() {
  Json params = Json::object({{"protocolVersion", Json(options_.protocol_version)},
                              {"capabilities", Json::object()},
                              {"clientInfo", Json::object({{"name", Json(options_.client_name)},
                                                           {"version", Json(options_.client_version)}})}});
  Json result = co_await request("initialize", std::move(params));
  const Json* version = result.is_object() ? result.find("protocolVersion") : nullptr;
  if (version == nullptr || !version->is_string() || version->as_string().empty()) {
    throw TransportError("MCP server's initialize result names no protocol version");
  }
  // Set before the notification goes out, so that it already carries the version header.
  negotiated_ = version->as_string();
  co_await notify("notifications/initialized");
  co_return result;
}

// Follows the cursors until a page has none, or an empty one. If the last permitted page still
// names another, the call throws and the tools gathered are dropped: with `max_pages` at 2, a
// cursor on the second page is enough.
Task<JsonArray> Client::list_tools(std::size_t max_pages) {
  JsonArray tools;
  std::optional<std::string> cursor;
  for (std::size_t page = 0; page < max_pages; ++page) {
    Json params = Json::object();
    if (cursor) params.as_object().set("cursor", Json(*cursor));
    Json result = co_await request("tools/list", std::move(params));
    if (!result.is_object()) throw TransportError("MCP server's tools/list result is not an object");
    if (const Json* listed = result.find("tools"); listed != nullptr && listed->is_array()) {
      for (const Json& tool : listed->as_array()) tools.push_back(tool);
    }
    const Json* next = result.find("nextCursor");
    if (next == nullptr || !next->is_string() || next->as_string().empty()) co_return tools;
    cursor = next->as_string();
  }
  throw core::InvalidValue("Catalog pagination limit");
}

Task<void> Client::close() {
  if (closed_) co_return;
  // Set before the first suspension, so a second close returns at once and no new message starts
  // while the session is ending.
  closed_ = true;
  if (session_id_.empty()) co_return;
  auto ending = [&]() -> Task<void> {
    // Goes straight to send, because post would refuse now that closed_ is set.
    std::unique_ptr<net::ClientResponse> response = co_await send("DELETE", "");
    response->close();
  };
  try {
    co_await net::within(options_.timeout, ending());
  } catch (const net::UpstreamError&) {
    // The session ends with us whatever the server makes of it.
  } catch (const TransportError&) {
  }
}

}  // namespace brindlecoast::service::mcp_client
