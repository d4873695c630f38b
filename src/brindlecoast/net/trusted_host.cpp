#include "brindlecoast/net/trusted_host.hpp"

#include <algorithm>

namespace brindlecoast::net {

std::string TrustedHost::host_of(std::string_view header) {
  if (!header.empty() && header.front() == '[') {
    const std::size_t close = header.find(']');
    return std::string(close == std::string_view::npos ? header : header.substr(0, close + 1));
  }
  return std::string(header.substr(0, header.find(':')));
}

bool TrustedHost::allows(std::string_view host) const {
  return std::any_of(allowed_.begin(), allowed_.end(), [&](const std::string& entry) {
    if (entry == "*") return true;
    if (entry.rfind("*.", 0) == 0) return host.ends_with(std::string_view(entry).substr(1));
    return host == entry;
  });
}

Task<Response> TrustedHost::operator()(Request& request, const Handler& next) const {
  const std::string header = request.headers.get("host");
  const std::string host = host_of(header);
  if (allows(host)) co_return co_await next(request);
  if (std::find(allowed_.begin(), allowed_.end(), "www." + host) != allowed_.end()) {
    Response redirect;
    redirect.status = 307;
    redirect.headers.add("location", "http://www." + header + request.target);
    co_return redirect;
  }
  co_return Response::text(400, "Invalid host header");
}

}  // namespace brindlecoast::net
