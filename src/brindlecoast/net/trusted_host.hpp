#pragma once
// The trusted-host layer: a request whose Host header names no allowed host
// is answered 400 "Invalid host header" before anything else runs.
// Entries: "*" (any host), "*.example.com" (any host ending in
// ".example.com"), or one exact host name. When a host is not allowed but
// "www." plus it is, the request is redirected (307) to that host.
//
// The Host value is read strictly as host[:port]: a value with anything
// else in it ("localhost:80@evil.test", a path, a second colon) names no
// host, and neither does a request with two Host fields.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/net/http.hpp"

namespace brindlecoast::net {

struct HostAndPort {
  // A registered name or IPv4 address as written, or an IPv6 literal with
  // its brackets; empty for an empty value.
  std::string host;
  std::optional<std::uint16_t> port;
};

// A Host field value as host[:port]: the host a registered name (letters,
// digits, "-", ".", "_", "~"), an IPv4 address or a bracketed IPv6 address
// (brackets holding nothing but the address: no zone, no white space, no
// control byte); the port 1 to 5 digits, at most 65535. Nothing when the
// value is anything else. An empty value is an empty host.
std::optional<HostAndPort> parse_host(std::string_view value);

class TrustedHost {
 public:
  explicit TrustedHost(std::vector<std::string> allowed) : allowed_(std::move(allowed)) {}
  Task<Response> operator()(Request& request, const Handler& next) const;

  bool allows(std::string_view host) const;

 private:
  std::vector<std::string> allowed_;
};

}  // namespace brindlecoast::net
