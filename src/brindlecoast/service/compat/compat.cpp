/*
 * Rewrites a request's headers and path on the way in, awaits the next handler, then mirrors the
 * response headers on the way out. Headers are gathered in a separate list and replace the
 * request's own only once the conflict check has passed for all of them. A refused request
 * therefore stays unmodified and never reaches the next handler.
 */
#include "brindlecoast/service/compat.hpp"

#include <map>

namespace brindlecoast::service::compat {

namespace {

constexpr std::string_view kEarlier = "x-morrowgather-";
constexpr std::string_view kCurrent = "x-pelmora-";
constexpr std::string_view kEarlierPath = "/morrowgather";
constexpr std::string_view kConflict = R"({"error": {"type": "conflicting_gateway_headers"}})";

}  // namespace

void BrandCompatibility::mirror(net::Headers& headers) {
  // Copies are collected first because adding to the headers while iterating over them could
  // invalidate the loop.
  std::vector<net::Headers::Item> copies;
  for (const auto& [name, value] : headers) {
    if (net::istarts_with(name, kCurrent)) copies.emplace_back(std::string(kEarlier) + name.substr(kCurrent.size()), value);
  }
  for (auto& copy : copies) headers.add(std::move(copy.first), std::move(copy.second));
}

net::Task<net::Response> BrandCompatibility::operator()(net::Request& request, const net::Handler& next) const {
  net::Headers rewritten;
  std::map<std::string, std::string, std::less<>> gateway;
  for (const auto& [raw_name, value] : request.headers) {
    std::string name = net::ascii_lower(raw_name);
    // Renaming precedes the lookup, so "X-Morrowgather-Mode: a" and "x-pelmora-mode: b" meet under
    // one key and conflict.
    if (name.rfind(kEarlier, 0) == 0) name = std::string(kCurrent) + name.substr(kEarlier.size());
    if (name.rfind(kCurrent, 0) == 0) {
      auto seen = gateway.find(name);
      if (seen != gateway.end()) {
        if (seen->second != value) {
          if (request.is_websocket()) co_return net::Response::websocket_refusal();
          net::Response conflict;
          conflict.status = 400;
          conflict.headers.add("content-type", "application/json");
          conflict.body = std::string(kConflict);
          co_return conflict;
        }
        // An equal repeat is dropped and the first kept; headers outside the prefix keep their
        // repeats.
        continue;
      }
      gateway.emplace(name, value);
    }
    rewritten.add(std::move(name), value);
  }
  request.headers = std::move(rewritten);
  // The slash keeps the match to whole segments: "/morrowgather/v1" becomes "/pelmora/v1", while
  // "/morrowgathers" is left alone.
  if (request.path == kEarlierPath || request.path.rfind(std::string(kEarlierPath) + "/", 0) == 0) {
    request.path = "/pelmora" + request.path.substr(kEarlierPath.size());
    request.raw_path = request.path;
  }
  // Registered before the handler runs, since an accept sent inside it would miss a later filter.
  if (request.websocket) request.websocket->accept_filters.push_back(mirror);
  net::Response response = co_await next(request);
  mirror(response.headers);
  co_return response;
}

}  // namespace brindlecoast::service::compat
