/*
 * Splits URLs into their parts, resolves references against a base, and checks IPv6 literals. Both
 * split() and resolve() first run their input through cleaned() and then work on string views into
 * that cleaned copy, which must stay alive until the result is built. resolve() keeps absent and
 * empty components apart so that it can put the URL together again, while split() fills plain
 * fields and throws InvalidValue for an authority it refuses.
 */
#include "brindlecoast/core/url.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"

namespace brindlecoast::core::url {
namespace {

// These tests compare byte ranges directly, so the locale plays no part and bytes of multi-byte
// characters match none of them.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void lower_ascii(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Gives one part more than there are separators, empty ones included: "::" on ':' yields three
// empty parts, and an empty input yields one. The parts are views into s.
std::vector<std::string_view> split_on(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool is_ipv4(std::string_view s) {
  if (s.find('/') != std::string_view::npos) return false;
  const auto octets = split_on(s, '.');
  if (octets.size() != 4) return false;
  for (std::string_view octet : octets) {
    // At most three digits means the value computed below cannot exceed 999, so the int never
    // overflows.
    if (octet.empty() || octet.size() > 3) return false;
    if (!std::all_of(octet.begin(), octet.end(), is_digit)) return false;
    // "0" is accepted but "01" is not, which leaves each octet a single spelling.
    if (octet.size() > 1 && octet[0] == '0') return false;
    int value = 0;
    for (char c : octet) value = value * 10 + (c - '0');
    if (value > 255) return false;
  }
  return true;
}

// Code points whose compatibility decomposition holds "/", "?", "#", "@" or
// ":" (such as U+2100 ACCOUNT OF, "a/c"): a host written with them would turn
// into a different authority once an IDNA-aware client normalises it.
constexpr char32_t kNormalisesToDelimiter[] = {
    0x2047, 0x2048, 0x2049, 0x2100, 0x2101, 0x2105, 0x2106, 0x2A74, 0xFE13, 0xFE16,
    0xFE55, 0xFE56, 0xFE5F, 0xFE6B, 0xFF03, 0xFF0F, 0xFF1A, 0xFF1F, 0xFF20,
};

// Takes the whole authority, user info included, because such a character anywhere in it could
// move the boundaries between its parts.
void check_netloc_normalisation(std::string_view netloc) {
  if (text::is_ascii(netloc)) return;
  std::size_t pos = 0;
  while (pos < netloc.size()) {
    const char32_t cp = text::next(netloc, pos);
    if (std::find(std::begin(kNormalisesToDelimiter), std::end(kNormalisesToDelimiter), cp) !=
        std::end(kNormalisesToDelimiter)) {
      throw InvalidValue("URL authority contains characters that normalise to delimiters");
    }
  }
}

bool is_ipvfuture(std::string_view s) {
  // "v", hex digits, ".", then at least one character other than a line feed.
  if (s.empty() || s[0] != 'v') return false;
  std::size_t i = 1;
  while (i < s.size() && is_hex(s[i])) ++i;
  // i still at 1 means no hex digit followed the "v". For "v1.a" the scan stops at 2, on the dot,
  // and the rest is "a".
  if (i == 1 || i >= s.size() || s[i] != '.') return false;
  const std::string_view rest = s.substr(i + 1);
  return !rest.empty() && rest.find('\n') == std::string_view::npos;
}

void check_bracketed_host(std::string_view host) {
  if (!host.empty() && host[0] == 'v') {
    if (!is_ipvfuture(host)) throw InvalidValue("Invalid IPvFuture address in URL");
    return;
  }
  // An empty host also ends here and is refused, so "[]" throws.
  if (!is_ipv6(host)) throw InvalidValue("Invalid IPv6 URL");
}

}  // namespace

bool is_ipv6(std::string_view s) {
  if (s.find('/') != std::string_view::npos) return false;
  // A zone is cut off before the groups are read: "fe80::1%eth0" goes on as "fe80::1". It must not
  // be empty or hold a second "%".
  if (const std::size_t percent = s.find('%'); percent != std::string_view::npos) {
    const std::string_view zone = s.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) return false;
    s = s.substr(0, percent);
  }
  if (s.empty()) return false;
  std::vector<std::string_view> parts = split_on(s, ':');
  // The shortest address, "::", already splits into three parts.
  if (parts.size() < 3) return false;
  // An IPv4 tail stands for the last two groups; any valid stand-in will do.
  if (parts.back().find('.') != std::string_view::npos) {
    if (!is_ipv4(parts.back())) return false;
    parts.back() = "0";
    parts.push_back("0");
  }
  // Nine parts is the most a valid address can have: "::1:2:3:4:5:6:7" has two empty parts and
  // seven groups.
  if (parts.size() > 9) return false;

  std::size_t skip = 0;  // index of the one empty inner part ("::"); 0 for none
  // The first and last parts are left out, so index 0 is free to mean "none". A second empty inner
  // part, as in "1::2::3" or ":::", makes the address ambiguous and is refused.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) {
      if (skip != 0) return false;
      skip = i;
    }
  }
  std::size_t hi = parts.size();  // groups read from the front
  std::size_t lo = 0;             // groups read from the back
  if (skip != 0) {
    hi = skip;
    lo = parts.size() - skip - 1;
    // An empty first or last part is allowed only where it belongs to the "::" itself. "::1" has
    // hi 1, which drops to 0 and passes; ":1::2" has hi 2, which drops to 1 and fails.
    if (parts.front().empty() && --hi != 0) return false;
    if (parts.back().empty() && --lo != 0) return false;
    // The "::" has to stand for at least one group, so no more than seven may be written out.
    if (hi + lo >= 8) return false;
  } else if (parts.size() != 8 || parts.front().empty() || parts.back().empty()) {
    return false;
  }
  const auto hextet = [](std::string_view h) {
    return !h.empty() && h.size() <= 4 && std::all_of(h.begin(), h.end(), is_hex);
  };
  // Only the hi parts in front and the lo parts at the back are groups; the empty parts of a "::"
  // fall between them. Without a "::" this loop covers all eight and the next one runs zero times.
  for (std::size_t i = 0; i < hi; ++i) {
    if (!hextet(parts[i])) return false;
  }
  for (std::size_t i = parts.size() - lo; i < parts.size(); ++i) {
    if (!hextet(parts[i])) return false;
  }
  return true;
}

namespace {

// Leading spaces and C0 controls dropped, tab, CR and LF deleted anywhere:
// what browsers do to a URL before they read it.
std::string cleaned(std::string_view input) {
  // The cast in the loop matters: where char is signed, bytes from 0x80 up would be negative and
  // count as controls, eating the start of non-ASCII text.
  std::size_t first = 0;
  while (first < input.size() && static_cast<unsigned char>(input[first]) <= 0x20) ++first;
  std::string url;
  url.reserve(input.size() - first);
  for (char c : input.substr(first)) {
    if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);
  }
  return url;
}

// The scheme at the start of `rest` (without its ":"), or nothing.
std::optional<std::string_view> scheme_of(std::string_view rest) {
  // The first colon decides. In "a/b:c" the text before it holds a "/", so there is no scheme and
  // the whole is a path; "localhost:80" does read as scheme "localhost".
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest[0])) return std::nullopt;
  const std::string_view scheme = rest.substr(0, colon);
  const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  });
  if (!valid) return std::nullopt;
  return scheme;
}

// The five components of RFC 3986, each either absent or present (possibly
// empty): a reference "?#" has an empty query and fragment, "" has none.
struct Components {
  // These are views into the string given to components(), and stay valid only as long as that
  // string does.
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

Components components(std::string_view rest) {
  Components c;
  if ((c.scheme = scheme_of(rest))) rest.remove_prefix(c.scheme->size() + 1);
  if (rest.substr(0, 2) == "//") {
    // With no delimiter found, npos is clamped to the size and the authority runs to the end.
    const std::size_t end = std::min(rest.find_first_of("/?#", 2), rest.size());
    c.authority = rest.substr(2, end - 2);
    rest.remove_prefix(end);
  }
  // The fragment must come off before the query, since a "?" after the "#" belongs to the
  // fragment: "a#b?c" has fragment "b?c" and no query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    c.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    c.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  c.path = rest;
  return c;
}

// RFC 3986 section 5.2.4, in one pass over the segments.
std::string remove_dot_segments(std::string_view path) {
  std::string out;
  // Each turn shortens the input or ends the loop soon after. "/a/b/../c" moves "/a" and "/b" to
  // the output, then "/../c" takes "/b" back off and leaves "/c", giving "/a/c".
  out.reserve(path.size());
  while (!path.empty()) {
    if (path.substr(0, 3) == "../") {
      path.remove_prefix(3);
    } else if (path.substr(0, 2) == "./") {
      path.remove_prefix(2);
    } else if (path.substr(0, 3) == "/./") {
      // Two characters go, not three, because the second slash starts the next segment.
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.substr(0, 4) == "/../" || path == "/..") {
      // The slash after the dots is kept, and a closing "/.." leaves "/", so the result still ends
      // as a directory.
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      const std::size_t last = out.rfind('/');
      // With nothing left to remove the output stays empty, so ".." cannot climb above the root:
      // "/../a" becomes "/a".
      out.resize(last == std::string::npos ? 0 : last);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      // The search skips a leading slash so that it moves together with its segment; at least one
      // character is taken each time.
      const std::size_t next = path.find('/', path[0] == '/' ? 1 : 0);
      const std::size_t end = next == std::string_view::npos ? path.size() : next;
      out.append(path.substr(0, end));
      path.remove_prefix(end);
    }
  }
  return out;
}

}  // namespace

std::string resolve(std::string_view base_text, std::string_view reference_text) {
  // Named copies are needed because every component below is a view into one of them.
  const std::string base_url = cleaned(base_text);
  const std::string reference_url = cleaned(reference_text);
  const Components base = components(base_url);
  const Components r = components(reference_url);

  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string path;
  std::optional<std::string_view> query;
  // The further the reference goes in naming its own parts, the less comes from the base: a scheme
  // replaces everything, an authority keeps the base scheme, and a path keeps the base authority
  // as well.
  if (r.scheme) {
    scheme = r.scheme;
    authority = r.authority;
    path = remove_dot_segments(r.path);
    query = r.query;
  } else {
    if (r.authority) {
      authority = r.authority;
      path = remove_dot_segments(r.path);
      query = r.query;
    } else {
      if (r.path.empty()) {
        path = std::string(base.path);
        // An empty reference keeps the base query, while "?x" or a bare "?" replaces it.
        query = r.query ? r.query : base.query;
      } else {
        if (r.path[0] == '/') {
          path = remove_dot_segments(r.path);
        } else if (base.authority && base.path.empty()) {
          path = remove_dot_segments("/" + std::string(r.path));
        } else {
          // The base path counts up to its last slash: "/b/c/d" with "../g" merges to "/b/c/../g",
          // which reduces to "/b/g".
          const std::size_t slash = base.path.rfind('/');
          const std::string merged =
              std::string(slash == std::string_view::npos ? std::string_view() : base.path.substr(0, slash + 1)) +
              std::string(r.path);
          path = remove_dot_segments(merged);
        }
        query = r.query;
      }
      authority = base.authority;
    }
    scheme = base.scheme;
  }

  std::string out;
  out.reserve(base_url.size() + reference_url.size());
  // Delimiters are written for components that are present even if empty, so "x?" keeps its "?".
  // The fragment comes from the reference alone; the base's is dropped.
  if (scheme) out.append(*scheme).push_back(':');
  if (authority) out.append("//").append(*authority);
  out += path;
  if (query) out.append("?").append(*query);
  if (r.fragment) out.append("#").append(*r.fragment);
  return out;
}

SplitUrl split(std::string_view input) {
  const std::string url = cleaned(input);

  SplitUrl out;
  std::string_view rest = url;
  if (const auto scheme = scheme_of(rest)) {
    out.scheme = std::string(*scheme);
    // Lower-cased here, whereas resolve() keeps the scheme as it was written.
    lower_ascii(out.scheme);
    rest.remove_prefix(scheme->size() + 1);
  }

  if (rest.substr(0, 2) == "//") {
    const std::size_t end = std::min(rest.find_first_of("/?#", 2), rest.size());
    out.netloc = std::string(rest.substr(2, end - 2));
    rest.remove_prefix(end);
    const bool open = out.netloc.find('[') != std::string::npos;
    const bool close = out.netloc.find(']') != std::string::npos;
    // A bracket of one kind without the other cannot enclose an address.
    if (open != close) throw InvalidValue("Invalid IPv6 URL");
    if (open) {
      const std::size_t from = out.netloc.find('[') + 1;
      const std::size_t to = out.netloc.find(']', from);
      check_bracketed_host(std::string_view(out.netloc).substr(from, to == std::string::npos ? std::string::npos : to - from));
    }
  }
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    out.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  out.path = std::string(rest);
  // Runs before the authority is divided, so no user name or host is taken from one that is
  // refused.
  check_netloc_normalisation(out.netloc);

  const std::string_view netloc = out.netloc;
  // The last "@" ends the user info, so "a@b@h" has user name "a@b" and host "h".
  const std::size_t at = netloc.rfind('@');
  std::string_view hostinfo = netloc;
  if (at != std::string_view::npos) {
    const std::string_view userinfo = netloc.substr(0, at);
    // The first colon separates the password, which may contain more of them: "u:p:q" gives "u"
    // and "p:q". Without a colon, substr() with npos takes the whole as the user name.
    const std::size_t colon = userinfo.find(':');
    out.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) out.password = std::string(userinfo.substr(colon + 1));
    hostinfo = netloc.substr(at + 1);
  }
  std::string_view host;
  // Brackets are looked for first because the colons inside them do not start a port: "[::1]:80"
  // gives "::1".
  if (const std::size_t open = hostinfo.find('['); open != std::string_view::npos) {
    host = hostinfo.substr(open + 1);
    host = host.substr(0, host.find(']'));
  } else {
    host = hostinfo.substr(0, hostinfo.find(':'));
  }
  // Only the part before "%" is lower-cased, as a zone name may depend on case: "FE80::1%Eth0"
  // becomes "fe80::1%Eth0".
  const std::size_t percent = host.find('%');
  out.hostname = std::string(host.substr(0, percent));
  lower_ascii(out.hostname);
  if (percent != std::string_view::npos) out.hostname += host.substr(percent);
  return out;
}

}  // namespace brindlecoast::core::url
