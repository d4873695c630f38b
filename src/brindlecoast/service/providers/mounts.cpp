/*
 * Resolves a mount-prefixed path against the configured map and hands the stripped request to the
 * next handler. The reserved-header scan runs first and on every request, mounted or not, so a
 * marker sent by the client never gets past this point. Path and headers change only once the
 * lookup has succeeded.
 */
#include "brindlecoast/service/providers/mounts.hpp"

namespace brindlecoast::service::providers {

namespace {

constexpr std::string_view kMountHeader = "x-pelmora-internal-mount";
constexpr std::string_view kLegacyMountHeader = "x-morrowgather-internal-mount";

}  // namespace

net::Task<net::Response> ProviderMounts::operator()(net::Request& request, const net::Handler& next) const {
  for (const auto& [name, value] : request.headers) {
    if (net::iequals(name, kMountHeader) || net::iequals(name, kLegacyMountHeader)) {
      if (request.is_websocket()) co_return net::Response::websocket_refusal();
      co_return net::Response::error(400, "reserved_header");
    }
  }
  const std::string& path = request.path;
  if (path.rfind("/providers/", 0) != 0) co_return co_await next(request);
  // Index 11 is the length of "/providers/". For "/providers/east/v1/models" the name is "east"
  // and the relative path "/v1/models"; without a second slash the relative path is "/".
  const std::size_t name_end = path.find('/', 11);
  const std::string name = path.substr(11, name_end == std::string::npos ? std::string::npos : name_end - 11);
  const std::string relative = name_end == std::string::npos ? "/" : "/" + path.substr(name_end + 1);
  const core::Json* mount = name.empty() ? nullptr : mounts_.find(name);
  const core::Json* paths = mount && mount->is_object() ? mount->find("paths") : nullptr;
  if (!paths || !paths->is_object() || !paths->as_object().contains(relative) || request.is_websocket()) {
    if (request.is_websocket()) co_return net::Response::websocket_refusal();
    co_return net::Response::error(404, "provider_mount_not_found");
  }
  request.path = relative;
  request.raw_path = relative;
  request.headers.add(std::string(kMountHeader), name);
  co_return co_await next(request);
}

}  // namespace brindlecoast::service::providers
