// fuzz-deps: pelmora_core
// URL splitter. Configuration and tenant input reach it: any text either
// splits or fails with InvalidValue, and a split keeps its promises (a
// lower-case scheme made of the scheme characters, a host only inside an
// authority, a bracketed part that is an IPvFuture literal or a valid IPv6
// address, and the same answer every time).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brindlecoast/core/url.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace url = brindlecoast::core::url;

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(fuzz::bytes_of(data, size));
  if (!text) return 0;
  url::SplitUrl parts;
  if (!fuzz::completes_unless<core::InvalidValue>([&] { parts = url::split(*text); })) return 0;
  for (const char c : parts.scheme) fuzz::expect(scheme_char(c));
  fuzz::expect(parts.scheme.empty() || (parts.scheme[0] >= 'a' && parts.scheme[0] <= 'z'));
  fuzz::expect(parts.hostname.empty() || !parts.netloc.empty());
  for (const char c : parts.hostname) fuzz::expect(!(c >= 'A' && c <= 'Z') || parts.hostname.find('%') != std::string::npos);
  // The first bracketed part of the authority is an IPvFuture literal or a
  // valid IPv6 address (the check urlsplit makes, wherever the "@" falls).
  if (const std::size_t open = parts.netloc.find('['); open != std::string::npos) {
    const std::size_t close = parts.netloc.find(']', open + 1);
    const std::string_view after = std::string_view(parts.netloc).substr(open + 1);
    const std::string_view inside = close == std::string::npos ? after : after.substr(0, close - open - 1);
    fuzz::expect(inside.starts_with('v') || url::is_ipv6(inside));
  }
  const url::SplitUrl again = url::split(*text);
  fuzz::expect(again.scheme == parts.scheme && again.netloc == parts.netloc && again.path == parts.path &&
               again.query == parts.query && again.fragment == parts.fragment && again.hostname == parts.hostname);
  return 0;
}
