/*
 * Serves hidden text back by handle, behind a caller check made twice: once in the guarded
 * endpoint, before the protocol handles the request, and again inside the tool, where it also
 * yields the tenant to read from. Both checks share one set of host callbacks. The tool cleans the
 * requested handles, reads them on a worker thread and sorts them into bodies and missing.
 */
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/service/mcp.hpp"
#include "brindlecoast/service/version.hpp"

namespace brindlecoast::service::mcp {

using core::Json;
using core::JsonObject;
using net::Request;
using net::Response;

namespace {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "é" is C3 A9, of which only
// C3 counts, giving 1.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

std::vector<std::string> wanted_handles(const core::JsonArray& handles, std::size_t most, bool bounded) {
  std::vector<std::string> wanted;
  for (const Json& entry : handles) {
    // The cap is on handles kept, not entries read, so skipped entries use up none of it.
    if (wanted.size() == most) break;
    if (!entry.is_string()) continue;
    std::string_view handle = core::pychars::strip(entry.as_string());
    // Only one prefix goes: " h=h=ab " becomes "h=ab". A bare "h=" becomes empty and is dropped
    // when bounded.
    if (handle.starts_with("h=")) handle.remove_prefix(2);
    const std::size_t length = code_points(handle);
    if (bounded && (length < 1 || length > kMaxHandleChars)) continue;
    wanted.emplace_back(handle);
  }
  return wanted;
}

Recovery recovery_server(RecoveryServices services) {
  auto shared = std::make_shared<RecoveryServices>(std::move(services));
  auto server = std::make_shared<mcp_core::Server>("Pelmora recovery", std::nullopt, std::string(VERSION));
  server->add(mcp_core::Tool{
      "expand_code",
      std::string(RECOVERY_DESCRIPTION),
      {mcp_core::Param::required("handles", mcp_core::Kind::StringList)},
      kReadOnlyTool,
      [shared](const JsonObject& args, const mcp_core::CallContext& context) -> net::Task<mcp_core::ToolResult> {
        // The endpoint's check, again for the call itself.
        static const net::Headers kNoHeaders;
        // The tenant comes from the caller check, not from the arguments, so a call cannot name
        // another tenant's store.
        const std::string tenant = co_await shared->authorize(context.headers ? *context.headers : kNoHeaders);
        const std::vector<std::string> wanted = wanted_handles(args.at("handles").as_array());
        std::vector<std::pair<std::string, std::string>> found;
        if (!wanted.empty()) {
          // Capturing by reference works because this coroutine's frame, which holds tenant and
          // wanted, stays alive while the call is awaited.
          found = co_await net::run_blocking([&] { return shared->read_elisions(tenant, wanted); });
        }
        JsonObject bodies;
        for (auto& [handle, text] : found) bodies.set(std::move(handle), Json(std::move(text)));
        core::JsonArray missing;
        // Asking for a, b, a with only a stored gives one body for a and b as missing.
        for (const std::string& handle : wanted) {
          if (!bodies.contains(handle)) missing.emplace_back(handle);
        }
        co_return Json::object({{"bodies", Json(std::move(bodies))}, {"missing", Json(std::move(missing))}});
      }});
  net::Handler endpoint = mcp_core::http_endpoint(server, mcp_core::HttpOptions{.max_body = kRecoveryMaxBody});
  net::Handler guarded = [shared, endpoint](Request& request) -> net::Task<Response> {
    if (!request.is_websocket()) {
      std::optional<Response> refused;
      try {
        co_await shared->authorize(request.headers);
      } catch (const core::Refusal& refusal) {
        refused = Response::json(refusal.status(), Json::object({{"error", Json(std::string(refusal.code()))}}));
      }
      if (refused) co_return std::move(*refused);
    }
    co_return co_await endpoint(request);
  };
  return Recovery{std::move(server), std::move(guarded)};
}

}  // namespace brindlecoast::service::mcp
