/*
 * Answers one JSON-RPC message per HTTP POST and keeps nothing between requests. The handler
 * settles path, upgrade, method and declared size before it reads the body, gathers the chunks
 * under the same limit, then parses them and passes the object to the server with the request's
 * headers. An answer goes out with status 200 even when it carries a JSON-RPC error; a message
 * that gets no answer is acknowledged with 202.
 */
#include <charconv>

#include "brindlecoast/service/mcp_core.hpp"

namespace brindlecoast::service::mcp_core {

using core::Json;
using net::Request;
using net::Response;

namespace {

Response too_large() {
  return Response::json(413, error_reply(nullptr, kInvalidRequest, "Request body too large"));
}

// A declared length over the limit is refused before a byte is read.
bool declared_over(const Request& request, std::size_t limit) {
  std::optional<std::string_view> length = request.headers.find("content-length");
  if (!length) return false;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
  // A length that is not digits to its end, or overflows 64 bits, counts as undeclared; the check
  // in the read loop still bounds such a body.
  if (error != std::errc() || end != length->data() + length->size()) return false;
  return value > limit;
}

}  // namespace

net::Handler http_endpoint(std::shared_ptr<Server> server, HttpOptions options) {
  return [server = std::move(server), options](Request& request) -> net::Task<Response> {
    auto mounted = request.params.find("path");
    const std::string& path = mounted != request.params.end() ? mounted->second : request.path;
    if (path != "/") co_return Response::error(404, "not_found");
    if (request.is_websocket()) co_return Response::websocket_refusal();
    if (request.method != "POST") {
      // Stateless: no event stream to open with GET, no session to end with
      // DELETE.
      co_return Response::json(405, error_reply(nullptr, -32000, "Method not allowed"), {{"allow", "POST"}});
    }
    if (declared_over(request, options.max_body)) co_return too_large();
    std::string body;
    while (std::optional<std::string> chunk = co_await request.body->next()) {
      // The body never grows past the limit, so this subtraction cannot wrap: with a limit of 10
      // and 8 bytes held, a chunk of 2 is taken and one of 3 is refused.
      if (chunk->size() > options.max_body - body.size()) co_return too_large();
      body += *chunk;
    }
    Parsed parsed = parse_message(body);
    if (parsed.error_reply) co_return Response::json(400, *parsed.error_reply);
    if (!parsed.message->is_object()) {
      co_return Response::json(400, error_reply(nullptr, kInvalidRequest, "Invalid Request: one message per request"));
    }
    std::optional<Json> answer = co_await server->handle(std::move(*parsed.message), &request.headers);
    if (!answer) {
      Response accepted;
      accepted.status = 202;
      co_return accepted;
    }
    co_return Response::json(200, *answer);
  };
}

}  // namespace brindlecoast::service::mcp_core
