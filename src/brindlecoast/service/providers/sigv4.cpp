/*
 * Builds the headers that prove a request to AWS. sigv4_sign() takes host, path and query from the
 * URL, brings them and the headers into one canonical text, hashes it, and signs the hash with a
 * key derived from the secret, day, region and service. The receiver rebuilds the same text from
 * what it gets, so a single differing byte in any canonical helper makes the signature fail. The
 * helpers keep no state, and the clock comes in as an argument, so equal inputs give equal
 * signatures.
 */
#include "brindlecoast/service/providers/sigv4.hpp"

#include <algorithm>
#include <ctime>
#include <map>

#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/url.hpp"

namespace brindlecoast::service::providers {

namespace {

// Upper case matters: the canonical form wants "%3A", and "%3a" would hash differently.
constexpr char kHex[] = "0123456789ABCDEF";
// Compared with lower-cased header names, so entries must be lower-case.
constexpr std::string_view kUnsigned[] = {"authorization", "connection",        "x-amzn-trace-id", "user-agent",
                                          "expect",        "presigned-expires", "range"};

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// RFC 3986 encoding: everything but the unreserved characters as %XX.
std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; a negative char would
  // index outside kHex.
  for (const unsigned char c : bytes) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// -1 marks a character that is no hex digit, which form_decode() uses to leave malformed escapes
// alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of a query part: "+" is a space, valid %XX escapes become
// their byte, anything else stays.
std::string form_decode(std::string_view s) {
  std::string out;
  // An escape needs both digits inside the string: "a%2" and "a%zz" stay as they are, while
  // "a%2Fb" becomes "a/b".
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Characters a URL may carry as they are; anything else in a path is
// percent-encoded before the path is signed.
bool url_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view(";,/?:@&=+$-_.!~*'()#%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Works in three passes: escape what a URL cannot carry, collapse slashes, then resolve dot
// segments and encode each piece. Since '%' passes the first step untouched, a raw space becomes
// "%20" there and "%2520" in the last.
std::string canonical_path(std::string_view path) {
  std::string raw;
  for (const unsigned char c : path) {
    if (url_char(c)) {
      raw.push_back(static_cast<char>(c));
    } else {
      raw.push_back('%');
      raw.push_back(kHex[c >> 4]);
      raw.push_back(kHex[c & 15]);
    }
  }
  if (raw.empty() || raw == "/") return "/";
  std::string collapsed;
  for (const char c : raw) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed.push_back(c);
  }
  // A leading slash yields an empty first piece, which restores the slash on joining: "/a/../b"
  // leaves "" and "b", hence "/b". A trailing slash survives the same way.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = collapsed.find('/', start);
    const std::string piece = collapsed.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (piece == "..") {
      if (!pieces.empty()) pieces.pop_back();
    } else if (piece != ".") {
      pieces.push_back(encode(piece));
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.push_back('/');
    out += pieces[i];
  }
  // ".." can pop the empty first piece as well: "/../a" leaves only "a", and the slash is put back
  // here.
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

// For example, "b=2&a=x+y&a=1" becomes "a=1&a=x%20y&b=2". A name without '=' is written with an
// empty value, so "a" becomes "a=".
std::string canonical_query(std::string_view query) {
  // Names are encoded before they become keys, because the order must be that of the encoded text.
  std::map<std::string, std::vector<std::string>> pairs;  // encoded name -> encoded values
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    const std::size_t amp = query.find('&', start);
    const std::string_view part = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const std::size_t eq = part.find('=');
    const std::string name = form_decode(part.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? "" : form_decode(part.substr(eq + 1));
    // Parts with an empty name are dropped, such as the gap in "a=1&&b=2" or after a final '&'.
    if (!name.empty()) pairs[encode(name)].push_back(encode(value));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  std::string out;
  for (auto& [name, values] : pairs) {
    std::sort(values.begin(), values.end());
    for (const std::string& value : values) {
      if (!out.empty()) out.push_back('&');
      out += name + "=" + value;
    }
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A run of white space is only remembered, and written as one space before the next visible
// character. Leading and trailing runs therefore vanish: "  a \t b " becomes "a b". Line breaks
// count too, so a value cannot break up the header block.
std::string squeeze(std::string_view value) {
  std::string out;
  bool space = false;
  for (const char c : value) {
    if (is_space(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}


// Returns the host to sign and fills `path` and `query` still in their uncanonical form.
std::string host_of(std::string_view url, std::string& path, std::string& query) {
  const core::url::SplitUrl parts = core::url::split(url);
  if (parts.hostname.empty() || (parts.scheme != "https" && parts.scheme != "http")) {
    throw core::InvalidValue("URL without a host cannot be signed");
  }
  // User information before the last '@' is not part of the host.
  std::string host = parts.netloc.substr(parts.netloc.rfind('@') == std::string::npos ? 0 : parts.netloc.rfind('@') + 1);
  // The scheme's default port is cut off. The colon in the suffix matters: "host:443" under https
  // becomes "host", while "host:8443" stays whole.
  const std::string default_port = parts.scheme == "https" ? ":443" : ":80";
  if (host.size() > default_port.size() && host.compare(host.size() - default_port.size(), default_port.size(),
                                                         default_port) == 0) {
    host.resize(host.size() - default_port.size());
  }
  path = parts.path;
  query = parts.query;
  return host;
}

}  // namespace

// gmtime_r makes this UTC whatever the local zone is; 90061 gives "19700102T010101Z".
std::string amz_date(std::int64_t now) {
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

SignedHeaders sigv4_sign(std::string_view method, std::string_view url,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                         std::string_view service, std::string_view region, const AwsCredentials& credentials,
                         std::int64_t now) {
  if (service.empty() || region.empty()) throw core::InvalidValue("AWS signing needs a service and a region");
  SignedHeaders signed_headers;
  std::string path, query;
  signed_headers.host = host_of(url, path, query);
  signed_headers.amz_date = amz_date(now);
  signed_headers.security_token = credentials.token;

  // The map's order is the sorted order that both the header block and the list of signed names
  // need.
  std::map<std::string, std::string> canonical;  // lower-case name -> values joined with ","
  for (const auto& [name, value] : headers) {
    const std::string key = core::ascii::lower(name);
    // Stale values are left out here; the signer's own are put in below.
    if (key == "x-amz-date" || key == "x-amz-security-token") continue;
    if (std::find(std::begin(kUnsigned), std::end(kUnsigned), key) != std::end(kUnsigned)) continue;
    const auto [it, fresh] = canonical.emplace(key, value);
    if (!fresh) it->second += "," + value;
  }
  // A Host header in the request wins over the URL, and is reported back so that the caller knows
  // what was signed.
  if (const auto it = canonical.find("host"); it != canonical.end()) {
    signed_headers.host = it->second;
  } else {
    canonical.emplace("host", signed_headers.host);
  }
  canonical["x-amz-date"] = signed_headers.amz_date;
  // The token is signed only when there is one, matching the caller, which sends the header under
  // the same condition.
  if (!credentials.token.empty()) canonical["x-amz-security-token"] = credentials.token;

  std::string header_block, names;
  for (const auto& [name, value] : canonical) {
    // Each header line ends with a line break, and the extra one added after the block below forms
    // the blank line before the list of names.
    header_block += name + ":" + squeeze(value) + "\n";
    if (!names.empty()) names.push_back(';');
    names += name;
  }
  const std::string request = std::string(method) + "\n" + canonical_path(path) + "\n" + canonical_query(query) +
                              "\n" + header_block + "\n" + names + "\n" + core::sha256_hex(body);
  // The day is cut from the timestamp instead of read from a clock again, so scope and date agree
  // even around midnight.
  const std::string day = signed_headers.amz_date.substr(0, 8);
  const std::string scope = day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + signed_headers.amz_date + "\n" + scope + "\n" + core::sha256_hex(request);
  // Each step's digest is the key of the next, which ties the final key to this day, region and
  // service. The order is fixed by the scheme and mirrors that of the scope.
  std::string key = core::hmac_sha256("AWS4" + credentials.secret_key, day);
  key = core::hmac_sha256(key, region);
  key = core::hmac_sha256(key, service);
  key = core::hmac_sha256(key, "aws4_request");
  // The same `scope` and `names` strings that went into the signature are quoted here, so the
  // receiver can repeat the computation.
  signed_headers.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key + "/" + scope +
                                 ", SignedHeaders=" + names +
                                 ", Signature=" + core::hex_lower(core::hmac_sha256(key, to_sign));
  return signed_headers;
}

}  // namespace brindlecoast::service::providers
