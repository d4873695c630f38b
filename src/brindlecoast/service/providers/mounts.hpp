#pragma once
// The provider-mount layer: /providers/<mount>/<request path> reaches the
// operator-configured mount. The layer strips the prefix and marks the
// request with the internal mount header, which no client may send itself.

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/http.hpp"

namespace brindlecoast::service::providers {

class ProviderMounts {
 public:
  // `mounts`: the validated provider_mounts map.
  explicit ProviderMounts(core::JsonObject mounts) : mounts_(std::move(mounts)) {}

  // A client-sent internal mount header (also under the legacy prefix)
  // answers 400 "reserved_header"; an unknown mount, a path it does not
  // serve, or a WebSocket to a mount answers 404 "provider_mount_not_found".
  // A WebSocket handshake is refused instead of either answer.
  net::Task<net::Response> operator()(net::Request& request, const net::Handler& next) const;

 private:
  core::JsonObject mounts_;
};

}  // namespace brindlecoast::service::providers
