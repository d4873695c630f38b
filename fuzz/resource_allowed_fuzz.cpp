// fuzz-deps: pelmora_tool_schemas
// Resource URIs from outside against prefixes: never throws, and whatever
// is admitted begins with the admitting prefix's text, holds no ".."
// segment past its authority once fully decoded (whether written plainly,
// percent-encoded in either case or encoded again), and has a path that,
// decoded and with its "." segments removed, lies under the admitting
// prefix's path treated alike.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/service/tool_schemas.hpp"
#include "fuzz_support.hpp"

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoded until it stops changing (what the check admits settles
// within five rounds; a few more do no harm here).
std::string decoded(std::string text) {
  for (int round = 0; round < 8; ++round) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
        out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
        i += 2;
      } else {
        out += text[i];
      }
    }
    if (out == text) break;
    text = std::move(out);
  }
  return text;
}

// A URI text as written: the lower-case scheme, the authority and the rest
// (path, query and fragment), none decoded.
struct Written {
  std::string scheme;
  std::string_view authority;
  std::string_view rest;
};

Written written(std::string_view text) {
  Written out;
  std::size_t n = 0;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!text.empty() && alpha(text[0])) {
    n = 1;
    while (n < text.size() && (alpha(text[n]) || (text[n] >= '0' && text[n] <= '9') || text[n] == '+' ||
                               text[n] == '-' || text[n] == '.')) {
      ++n;
    }
  }
  if (n > 0 && n < text.size() && text[n] == ':') {
    out.scheme = brindlecoast::core::ascii::lower(text.substr(0, n));
    text.remove_prefix(n + 1);
  }
  if (text.starts_with("//")) {
    const std::size_t end = std::min(text.find_first_of("/?#", 2), text.size());
    out.authority = text.substr(2, end - 2);
    text.remove_prefix(end);
  }
  out.rest = text;
  return out;
}

std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t separator = text.find_first_of("/\\");
    out.push_back(text.substr(0, separator));
    if (separator == std::string_view::npos) return out;
    text.remove_prefix(separator + 1);
  }
}

bool climbs(std::string_view text) {
  for (std::string_view segment : segments(text)) {
    if (segment == "..") return true;
  }
  return false;
}

// The decoded path without its "." segments, a last one leaving its "/"
// (".." ones never reach here).
std::string normal_path(const Written& uri) {
  const std::string path = decoded(std::string(uri.rest.substr(0, uri.rest.find_first_of("?#"))));
  const std::vector<std::string_view> parts = segments(path);
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool dot = parts[i] == ".";
    if (dot && i + 1 < parts.size()) continue;
    if (!first) out += '/';
    if (!dot) out += parts[i];
    first = false;
  }
  return out;
}

bool under(const Written& uri, const Written& prefix) {
  if (uri.scheme != prefix.scheme || decoded(std::string(uri.authority)) != decoded(std::string(prefix.authority))) {
    return false;
  }
  if (climbs(decoded(std::string(prefix.rest)))) return false;
  const std::string path = normal_path(uri);
  std::string base = normal_path(prefix);
  if (base.empty() || path == base) return true;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += '/';
  return path.starts_with(base);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the prefix, the rest the URI.
  const std::size_t newline = input.find('\n');
  const std::string prefix(input.substr(0, newline));
  const std::string uri(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));
  const std::vector<std::string_view> prefixes = {prefix, "https://h/docs/"};
  const brindlecoast::core::Json value(uri);
  if (brindlecoast::service::tool_schemas::resource_allowed(value, prefixes)) {
    const Written wanted = written(uri);
    fuzz::expect(!climbs(decoded(std::string(wanted.rest))));
    bool placed = false;
    for (std::string_view allowed : prefixes) {
      placed = placed || (uri.starts_with(allowed) && under(wanted, written(allowed)));
    }
    fuzz::expect(placed);
  }
  return 0;
}
