#include "brindlecoast/net/trusted_host.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace brindlecoast::net {

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// What an IPv6 literal is written with: hexadecimal digits, ":" and the
// "." of an embedded IPv4 address. Checked before the address parser sees
// the text, which stops at a NUL and would read no further.
bool literal_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// The longest text of an IPv6 address: six groups and an IPv4 address.
constexpr std::size_t kLongestLiteral = 45;

std::optional<std::uint16_t> port_of(std::string_view digits) {
  // Five digits keep the value below 100000, so the sum cannot overflow before the range check:
  // "8825" builds up as 8, 88, 882, 8825, while "65536" is refused.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// An empty value gives an empty host rather than a failure, so a missing header is left to the
// allowed entries.
std::optional<HostAndPort> parse_host(std::string_view value) {
  HostAndPort parsed;
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = value.substr(1, close - 1);
    if (inside.empty() || inside.size() > kLongestLiteral || !std::all_of(inside.begin(), inside.end(), literal_char)) {
      return std::nullopt;
    }
    const std::string literal(inside);
    in6_addr address{};
    if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) return std::nullopt;
    // The brackets stay: "[::1]:8080" gives the host "[::1]" and port 8080, so an allowed entry
    // needs them too.
    parsed.host = std::string(value.substr(0, close + 1));
    rest = value.substr(close + 1);
  } else {
    const std::size_t colon = value.find(':');
    const std::string_view name = value.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), name_char)) return std::nullopt;
    parsed.host = std::string(name);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (rest.empty()) return parsed;
  // Refuses "[::1]x", and also ":80", whose host is empty.
  if (rest.front() != ':' || parsed.host.empty()) return std::nullopt;
  parsed.port = port_of(rest.substr(1));
  if (!parsed.port) return std::nullopt;
  return parsed;
}

bool TrustedHost::allows(std::string_view host) const {
  return std::any_of(allowed_.begin(), allowed_.end(), [&](const std::string& entry) {
    if (entry == "*") return true;
    // "*.a.test" is compared as the suffix ".a.test", which fits "b.a.test" but not "a.test"
    // itself.
    if (entry.rfind("*.", 0) == 0) return host.ends_with(std::string_view(entry).substr(1));
    return host == entry;
  });
}

Task<Response> TrustedHost::operator()(Request& request, const Handler& next) const {
  const std::vector<std::string> fields = request.headers.all("host");
  const std::string header = fields.empty() ? std::string() : fields.front();
  const std::optional<HostAndPort> parsed = fields.size() > 1 ? std::nullopt : parse_host(header);
  if (!parsed) co_return Response::text(400, "Invalid host header");
  if (allows(parsed->host)) co_return co_await next(request);
  if (std::find(allowed_.begin(), allowed_.end(), "www." + parsed->host) != allowed_.end()) {
    Response redirect;
    redirect.status = 307;
    redirect.headers.add("location", "http://www." + header + request.target);
    co_return redirect;
  }
  co_return Response::text(400, "Invalid host header");
}

}  // namespace brindlecoast::net
