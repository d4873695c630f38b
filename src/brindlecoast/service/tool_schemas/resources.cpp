#include "brindlecoast/service/tool_schemas.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/tool_schemas/compiled.hpp"

namespace brindlecoast::service::tool_schemas {

namespace {

// A URI's parts as split from its text as written, each then decoded:
// decoding never moves a boundary, so an encoded "?" or "#" stays inside
// the path it was written in.
struct Split {
  std::string scheme;  // lower case
  std::string authority;
  std::string path;
  std::string query;
  std::string fragment;
};

}  // namespace

namespace detail {

namespace {

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// One round of percent-decoding, the bytes as they come.
std::string percent_bytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return bytes;
}

}  // namespace

// One round of percent-decoding; the bytes read as UTF-8, invalid sequences
// replaced. "+" stays.
std::string percent_decode(std::string_view text) { return core::text::decode_utf8_replace(percent_bytes(text)); }

}  // namespace detail

namespace {

bool alpha(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

bool scheme_text(std::string_view text) {
  if (text.empty() || !alpha(text.front())) return false;
  for (char ch : text) {
    if (!alpha(ch) && !(ch >= '0' && ch <= '9') && ch != '+' && ch != '-' && ch != '.') return false;
  }
  return true;
}

// RFC 3986's generic split: [scheme ":"] ["//" authority] path ["?" query]
// ["#" fragment].
Split split(std::string_view text) {
  Split out;
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find_first_of("/?#") > colon && scheme_text(text.substr(0, colon))) {
    out.scheme = core::ascii::lower(text.substr(0, colon));
    text.remove_prefix(colon + 1);
  }
  if (text.substr(0, 2) == "//") {
    text.remove_prefix(2);
    const std::size_t end = std::min(text.find_first_of("/?#"), text.size());
    out.authority = std::string(text.substr(0, end));
    text.remove_prefix(end);
  }
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (const std::size_t question = text.find('?'); question != std::string_view::npos) {
    out.query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  out.path = std::string(text);
  return out;
}

// Fully decoded within the rounds allowed; false for a text that still
// changes after them or holds a NUL once decoded. The bytes stay as they
// decode: read as UTF-8 with replacements, two different names could
// compare equal (a prefix ending in half a character would admit every
// name that goes on with the rest of one).
bool settle(std::string& text) {
  for (int round = 0; round < kDecodeRounds; ++round) {
    std::string decoded = detail::percent_bytes(text);
    if (decoded == text) break;
    text = std::move(decoded);
  }
  return detail::percent_bytes(text) == text && text.find('\0') == std::string::npos;
}

// A ".." between separators: a reader of the path, or of a query or
// fragment taken as part of a name, would climb out of the prefix with it.
bool climbs(std::string_view text) {
  for (;;) {
    const std::size_t separator = text.find_first_of("/\\");
    if (text.substr(0, separator) == "..") return true;
    if (separator == std::string_view::npos) return false;
    text.remove_prefix(separator + 1);
  }
}

std::optional<Split> canonical(std::string_view uri) {
  Split parts = split(uri);
  for (std::string* part : {&parts.authority, &parts.path, &parts.query, &parts.fragment}) {
    if (!settle(*part)) return std::nullopt;
  }
  // An authority whose host cannot be read: unbalanced brackets, or a
  // delimiter that only decoding produced.
  const std::size_t open = parts.authority.find('[');
  const std::size_t close = parts.authority.find(']');
  if ((open == std::string::npos) != (close == std::string::npos)) return std::nullopt;
  if (parts.authority.find_first_of("/?#\\") != std::string::npos) return std::nullopt;
  if (const std::size_t at = parts.authority.rfind('@'); at != std::string::npos) {
    const std::string_view userinfo = std::string_view(parts.authority).substr(0, at);
    const std::size_t colon = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, colon);
    const std::string_view password = colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
    if (!user.empty() || !password.empty()) return std::nullopt;
  }
  if (parts.path.find('\\') != std::string::npos) return std::nullopt;
  if (climbs(parts.path) || climbs(parts.query) || climbs(parts.fragment)) return std::nullopt;
  return parts;
}

}  // namespace

bool resource_allowed(const core::Json& uri, const std::vector<std::string_view>& prefixes) {
  if (!uri.is_string()) return false;
  const std::string& text = uri.as_string();
  // Characters, not bytes: a text of at most 8,192 bytes is within it, and
  // over 4 bytes a character no text of more bytes can be.
  if (text.size() > kMaxUriLength && core::text::length(text) > kMaxUriLength) return false;
  const std::optional<Split> wanted = canonical(text);
  if (!wanted) return false;
  for (std::string_view prefix : prefixes) {
    const std::optional<Split> allowed = canonical(prefix);
    if (!allowed || allowed->scheme != wanted->scheme || allowed->authority != wanted->authority) continue;
    if (!allowed->path.empty() && wanted->path != allowed->path) {
      std::string_view base = allowed->path;
      while (!base.empty() && base.back() == '/') base.remove_suffix(1);
      const std::string under = std::string(base) + "/";
      if (wanted->path.compare(0, under.size(), under) != 0) continue;
    }
    if (std::string_view(text).substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace brindlecoast::service::tool_schemas
