// Proxies and certificate locations: the tunnel a request takes, and the
// options the process environment describes.

#include <cstdlib>
#include <string_view>

#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/url.hpp"
#include "brindlecoast/net/client_internal.hpp"
#include "brindlecoast/net/http.hpp"

namespace brindlecoast::net {

namespace {

// Strips spaces and tabs only; the result is a view into the caller's text and lives no longer
// than it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether `no_proxy` exempts the origin.
bool exempt(std::string_view no_proxy, const Origin& origin) {
  // Host and entries are both lowered, so the comparisons below ignore case.
  const std::string host = core::ascii::lower(origin.host);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', start);
    std::string entry = core::ascii::lower(
        std::string(trimmed(no_proxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start))));
    // After the last entry start moves past size(), which ends the loop; size() itself still
    // allows one more, empty entry after a trailing comma.
    start = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::optional<std::uint16_t> port;
    if (entry.front() == '[') {
      // A bracketed address, perhaps with a port.
      const std::size_t close = entry.find(']');
      // An entry whose bracket never closes is skipped, and the rest of the list still counts.
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') {
        // The port has to be read before entry is cut down to the address: "[::1]:8080" has its
        // bracket at 4 and its digits from 6, and becomes "::1" with port 8080.
        port = static_cast<std::uint16_t>(std::atoi(entry.c_str() + close + 2));
      }
      entry = entry.substr(1, close - 1);
    } else if (std::size_t colon = entry.rfind(':');
               colon != std::string::npos && entry.find(':') == colon && colon + 1 < entry.size()) {
      // Reached only with a single colon that has text after it, so an unbracketed IPv6 address
      // keeps all its colons and gets no port.
      port = static_cast<std::uint16_t>(std::atoi(entry.c_str() + colon + 1));
      entry = entry.substr(0, colon);
    }
    // An entry without a port covers every port of the host.
    if (port && *port != origin.port) continue;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (host == entry) return true;
    // A subdomain matches only at a dot. For "api.example.com" and "example.com" the character at
    // 15 - 11 - 1 = 3 is the dot, so it is exempt; "badexample.com" has "d" in that place and is
    // not.
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Takes the first name with a non-empty value. A variable set to nothing counts as unset, so the
// second name is still tried.
std::string environment(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return "";
}

}  // namespace

// The origin's scheme picks the proxy setting, not the proxy's own scheme. Nothing means a direct
// connection; a proxy that is configured but unusable throws instead of falling back to one.
std::optional<Tunnel> tunnel_for(const ClientOptions& options, const Origin& origin) {
  const std::string& proxy = origin.tls ? options.https_proxy : options.http_proxy;
  if (proxy.empty() || exempt(options.no_proxy, origin)) return std::nullopt;
  core::url::SplitUrl split;
  try {
    split = core::url::split(proxy);
  } catch (const core::InvalidValue&) {
    throw UpstreamError(UpstreamError::Kind::Connect, "the proxy URL cannot be used");
  }
  // The proxy itself is spoken to in the clear: a TLS proxy is not one this
  // client can reach, and sending the tunnel through it unencrypted would
  // be worse than failing.
  if (split.scheme != "http" || split.hostname.empty()) {
    throw UpstreamError(UpstreamError::Kind::Connect, "the proxy URL cannot be used: only http:// proxies are");
  }
  Tunnel tunnel;
  tunnel.host = split.hostname;
  tunnel.port = 80;
  // Without "@" rfind gives npos, and npos + 1 wraps to 0, which keeps the whole netloc. The last
  // "@" is the separator, so a password may contain one.
  const std::string_view hostport = std::string_view(split.netloc).substr(split.netloc.rfind('@') + 1);
  const std::size_t close = hostport.rfind(']');
  const std::size_t colon = hostport.rfind(':');
  // A colon before the closing bracket belongs to an IPv6 address: "[::1]" keeps port 80,
  // "[::1]:3128" gives 3128.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    const std::string_view digits = hostport.substr(colon + 1);
    if (!digits.empty()) {
      unsigned value = 0;
      for (char ch : digits) {
        // Testing value before it grows keeps it from overflowing: it never exceeds 65535 * 10 +
        // 9. "70000" passes the loop and is refused by the range check after it; a seven-digit
        // "1234567" is refused here at its last digit.
        if (ch < '0' || ch > '9' || value > 65535) {
          throw UpstreamError(UpstreamError::Kind::Connect, "the proxy URL cannot be used: bad port");
        }
        value = value * 10 + static_cast<unsigned>(ch - '0');
      }
      if (value == 0 || value > 65535) throw UpstreamError(UpstreamError::Kind::Connect, "the proxy URL cannot be used: bad port");
      tunnel.port = static_cast<std::uint16_t>(value);
    }
  }
  const std::size_t at = split.netloc.rfind('@');
  if (at != std::string::npos) {
    const std::string userinfo = split.netloc.substr(0, at);
    // Splits at the first colon, and before decoding, so a password may hold plain colons and a
    // user name may hold one written "%3A". Without a colon the password is empty.
    const std::size_t sep = userinfo.find(':');
    const std::string user = percent_decode(userinfo.substr(0, sep));
    const std::string password = sep == std::string::npos ? "" : percent_decode(userinfo.substr(sep + 1));
    tunnel.authorization = "Basic " + core::base64_encode(user + ":" + password);
  }
  return tunnel;
}

// A certificate file wins over a directory, and whichever is chosen clears the other; with neither
// set, the base's locations stay.
ClientOptions environment_options(ClientOptions base) {
  if (const std::string file = environment("SSL_CERT_FILE", "SSL_CERT_FILE"); !file.empty()) {
    base.ca_file = file;
    base.ca_dir.clear();
  } else if (const std::string dir = environment("SSL_CERT_DIR", "SSL_CERT_DIR"); !dir.empty()) {
    base.ca_file.clear();
    base.ca_dir = dir;
  }
  // Unlike the certificate locations, the proxy settings of base are replaced even when the
  // variables are unset; the empty string then means no proxy to tunnel_for.
  base.https_proxy = environment("https_proxy", "HTTPS_PROXY");
  base.http_proxy = environment("http_proxy", "HTTP_PROXY");
  base.no_proxy = environment("no_proxy", "NO_PROXY");
  return base;
}

}  // namespace brindlecoast::net
