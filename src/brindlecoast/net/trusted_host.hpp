#pragma once
// The trusted-host layer: a request whose Host header names no allowed host
// is answered 400 "Invalid host header" before anything else runs.
// Entries: "*" (any host), "*.example.com" (any host ending in
// ".example.com"), or one exact host name. When a host is not allowed but
// "www." plus it is, the request is redirected (307) to that host.

#include <string>
#include <vector>

#include "brindlecoast/net/http.hpp"

namespace brindlecoast::net {

class TrustedHost {
 public:
  explicit TrustedHost(std::vector<std::string> allowed) : allowed_(std::move(allowed)) {}
  Task<Response> operator()(Request& request, const Handler& next) const;

  // The host name of a Host header value, without its port (an IPv6 literal
  // keeps its brackets).
  static std::string host_of(std::string_view header);
  bool allows(std::string_view host) const;

 private:
  std::vector<std::string> allowed_;
};

}  // namespace brindlecoast::net
