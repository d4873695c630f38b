#pragma once
// Taking a URL apart the way the configuration checks expect: the generic
// syntax of RFC 3986 with the exact choices of Python's urllib.parse.urlsplit
// (which the checks of upstream, MCP and provider URLs were written against),
// so that a URL is accepted or refused for the same reasons.

#include <string>
#include <string_view>

namespace brindlecoast::core::url {

struct SplitUrl {
  // Lower case; empty when the text has no scheme.
  std::string scheme;
  // The authority after "//" as written (empty when there is none).
  std::string netloc;
  std::string path;
  // Empty when absent or bare ("?" and "#" alone count as none).
  std::string query;
  std::string fragment;
  // From the part of the authority before its last "@", split at the first
  // ":"; empty when absent or empty.
  std::string username;
  std::string password;
  // After the last "@": the text between brackets for an IP literal,
  // otherwise the text before the first ":"; ASCII letters in lower case
  // (except an IPv6 zone after "%"). Empty means no host.
  std::string hostname;
};

// Splits `text`:
// 1. leading spaces and C0 controls are dropped, and every tab, CR and LF is
//    deleted wherever it stands;
// 2. the scheme is the text before the first ":" when that text is non-empty,
//    begins with an ASCII letter and holds only ASCII letters, digits, "+",
//    "-" and ".";
// 3. the authority follows "//" up to the first "/", "?" or "#";
// 4. the fragment follows the first "#", the query the first "?" before it.
// Throws InvalidValue when the URL cannot be taken apart: an unbalanced
// bracket in the authority, a bracketed host that is neither a valid IPv6
// address nor an IPvFuture literal, or an authority whose characters turn
// into URL delimiters under Unicode compatibility normalisation.
SplitUrl split(std::string_view text);

// `reference` resolved against `base` by RFC 3986 section 5.2 (strict: a
// reference with a scheme stands alone; dot segments removed), the result
// recomposed from its components. Both are first cleaned as split() cleans a
// URL (leading spaces and C0 controls dropped, tab, CR and LF deleted), and
// a scheme is what split() takes for one, so that the scheme split() reads
// from the result is the reference's own whenever it has one. Never throws:
// the authority is copied, not checked.
std::string resolve(std::string_view base, std::string_view reference);

// True when `text` is a valid IPv6 address (an optional "%zone" included),
// as an IP literal between brackets must be.
bool is_ipv6(std::string_view text);

}  // namespace brindlecoast::core::url
