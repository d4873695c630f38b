#pragma once
// Compatibility with clients of the earlier gateway: request headers under
// "x-morrowgather-" and paths under "/morrowgather" reach the application in
// their current forms ("x-pelmora-", "/pelmora"), every header name in lower
// case; current-prefix response headers are repeated under the earlier
// prefix. Contradicting gateway headers are refused.

#include "brindlecoast/net/http.hpp"

namespace brindlecoast::service::compat {

class BrandCompatibility {
 public:
  // Two gateway headers of one name with different values answer 400 with
  // exactly {"error": {"type": "conflicting_gateway_headers"}} and only a
  // content-type header (a WebSocket handshake is refused).
  net::Task<net::Response> operator()(net::Request& request, const net::Handler& next) const;

  // Appends, after the application's own headers, an "x-morrowgather-"
  // copy of every header whose name begins with "x-pelmora-" (any case).
  static void mirror(net::Headers& headers);
};

}  // namespace brindlecoast::service::compat
