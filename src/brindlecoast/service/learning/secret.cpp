// The SECRET matcher (secret.hpp): run-length tables over the code points of
// one text, then each alternative decided in constant time per position.
#include "brindlecoast/service/learning/secret.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"

namespace brindlecoast::service::learning {

namespace {

namespace pychars = core::pychars;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The code point as Python's case-insensitive matching compares it with an
// ASCII letter of the pattern: A-Z lowered, and the four code points that
// Python matches with i, k or s.
char32_t fold(char32_t cp) noexcept {
  if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
  switch (cp) {
    case 0x130:  // LATIN CAPITAL LETTER I WITH DOT ABOVE, lowered to i
    case 0x131:  // LATIN SMALL LETTER DOTLESS I, an equivalent of i
      return 'i';
    case 0x17F:  // LATIN SMALL LETTER LONG S, an equivalent of s
      return 's';
    case 0x212A:  // KELVIN SIGN, lowered to k
      return 'k';
    default:
      return cp;
  }
}

bool letter(char32_t cp) noexcept {
  const char32_t f = fold(cp);
  return f >= 'a' && f <= 'z';
}
bool digit(char32_t cp) noexcept { return cp >= '0' && cp <= '9'; }
bool base64(char32_t cp) noexcept {
  return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || digit(cp) || cp == '+' || cp == '/';
}

// The character classes whose runs the alternatives read.
enum Class : std::size_t {
  kSpace,     // \s
  kNonSpace,  // \S
  kValue,     // [^\s"']
  kToken,     // [A-Za-z0-9_-]
  kLocal,     // [A-Z0-9._%+-]
  kDomain,    // [A-Z0-9.-]
  kLetter,    // [A-Z]
  kLabel,     // [A-Z0-9 ]
  kBase64,    // [A-Za-z0-9+/], ASCII only
  kUser,      // [^\s/?#@:]
  kPassword,  // [^\s/?#@]
  kRuns,      // the classes above have run tables
  kWord = kRuns,  // \w
};

std::uint16_t classes(char32_t cp) noexcept {
  const bool space = pychars::is_space(cp);
  const bool l = letter(cp);
  const bool d = digit(cp);
  std::uint16_t out = 0;
  const auto set = [&](Class c, bool on) {
    if (on) out = static_cast<std::uint16_t>(out | (1u << c));
  };
  set(kSpace, space);
  set(kNonSpace, !space);
  set(kValue, !space && cp != '"' && cp != '\'');
  set(kToken, l || d || cp == '_' || cp == '-');
  set(kLocal, l || d || cp == '.' || cp == '_' || cp == '%' || cp == '+' || cp == '-');
  set(kDomain, l || d || cp == '.' || cp == '-');
  set(kLetter, l);
  set(kLabel, l || d || cp == ' ');
  set(kBase64, base64(cp));
  const bool url_delimiter = cp == '/' || cp == '?' || cp == '#' || cp == '@';
  set(kUser, !space && !url_delimiter && cp != ':');
  set(kPassword, !space && !url_delimiter);
  set(kWord, pychars::is_word(cp));
  return out;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) {
    cps_.reserve(text.size());
    offsets_.reserve(text.size() + 1);
    for (std::size_t pos = 0; pos < text.size();) {
      offsets_.push_back(pos);
      cps_.push_back(core::text::next(text, pos));
    }
    offsets_.push_back(text.size());
    n_ = cps_.size();
    if (n_ >= std::numeric_limits<std::uint32_t>::max()) throw core::InvalidValue("text too long to scan for secrets");

    // One row of run ends per position, the classes side by side: the
    // alternatives at a position read several of them.
    runs_.assign((n_ + 1) * kRuns, static_cast<std::uint32_t>(n_));
    masks_.resize(n_);
    for (std::size_t i = n_; i-- > 0;) {
      const std::uint16_t mask = classes(cps_[i]);
      masks_[i] = mask;
      for (std::size_t c = 0; c < kRuns; ++c) {
        runs_[i * kRuns + c] = (mask >> c) & 1u ? runs_[(i + 1) * kRuns + c] : static_cast<std::uint32_t>(i);
      }
    }
    // The last address end (a "." with two or more letters after it and no
    // word character after those) before each position.
    last_dot_.assign(n_ + 1, kNone);
    for (std::size_t x = 0; x < n_; ++x) last_dot_[x + 1] = address_end_at(x) ? x : last_dot_[x];
  }

  // The first match at or after code point `from`, as code point indices.
  std::optional<std::pair<std::size_t, std::size_t>> next(std::size_t from) {
    for (std::size_t i = from; i < n_; ++i) {
      const std::size_t end = match_at(i);
      if (end != kNone) return std::make_pair(i, end);
    }
    return std::nullopt;
  }

  std::size_t size() const noexcept { return n_; }
  std::size_t byte(std::size_t index) const noexcept { return offsets_[index]; }

 private:
  // The end of the match at `i` of the first alternative that matches
  // there, or kNone. An alternative whose first character or word
  // boundary is not there is not tried; the order is the rule's.
  std::size_t match_at(std::size_t i) {
    const char32_t first = fold(cps_[i]);
    const bool edge = boundary(i);
    std::size_t end = kNone;
    if (first == 'b' && (end = bearer(i)) != kNone) return end;
    if ((first == 'a' || first == 't' || first == 'p' || first == 's') && (end = assignment(i)) != kNone) return end;
    if (edge) {
      if (first == 's' && (end = prefixed(i, "sk-", 1)) != kNone) return end;
      if ((end = address(i)) != kNone) return end;
      for (const VendorToken& token : kVendorTokens) {
        if (fold(static_cast<unsigned char>(token.prefix[0])) == first &&
            (end = prefixed(i, token.prefix, token.min_run)) != kNone) {
          return end;
        }
      }
      if (first == 'e' && (end = web_token(i)) != kNone) return end;
    }
    if (first == '-' && (end = private_key(i)) != kNone) return end;
    if (edge && first == 'b' && (end = basic(i)) != kNone) return end;
    return user_info(i);
  }

  bool word(std::size_t i) const noexcept { return i < n_ && ((masks_[i] >> kWord) & 1u); }
  bool boundary(std::size_t i) const noexcept { return (i > 0 && word(i - 1)) != word(i); }
  std::size_t run(Class c, std::size_t i) const noexcept { return i < n_ ? runs_[i * kRuns + c] : n_; }
  bool is(std::size_t i, char32_t cp) const noexcept { return i < n_ && cps_[i] == cp; }

  // Whether the pattern text `literal` (ASCII; its letters without regard
  // to case) matches at `i`.
  bool literal(std::size_t i, std::string_view literal) const noexcept {
    if (i + literal.size() > n_) return false;
    for (std::size_t k = 0; k < literal.size(); ++k) {
      const auto want = static_cast<char32_t>(static_cast<unsigned char>(literal[k]));
      const char32_t got = cps_[i + k];
      if (letter(want) ? fold(got) != fold(want) : got != want) return false;
    }
    return true;
  }

  // bearer\s+\S+
  std::size_t bearer(std::size_t i) const noexcept {
    if (!literal(i, "bearer")) return kNone;
    const std::size_t spaces = run(kSpace, i + 6);
    if (spaces == i + 6) return kNone;
    const std::size_t end = run(kNonSpace, spaces);
    return end > spaces ? end : kNone;
  }

  // (?:api[_-]?key|token|password|secret)\s*[=:]\s*["']?[^\s"']+. The key
  // words start with different letters, so at most one applies; each run
  // is maximal, and a shorter one would leave a character the next step
  // refuses, so nothing is ever retried.
  std::size_t assignment(std::size_t i) const noexcept {
    std::size_t j = kNone;
    if (literal(i, "api")) {
      const std::size_t after = i + 3;
      const std::size_t key = is(after, '_') || is(after, '-') ? after + 1 : after;
      if (literal(key, "key")) j = key + 3;
    } else if (literal(i, "token")) {
      j = i + 5;
    } else if (literal(i, "password")) {
      j = i + 8;
    } else if (literal(i, "secret")) {
      j = i + 6;
    }
    if (j == kNone) return kNone;
    j = run(kSpace, j);
    if (!is(j, '=') && !is(j, ':')) return kNone;
    j = run(kSpace, j + 1);
    if (is(j, '"') || is(j, '\'')) ++j;
    const std::size_t end = run(kValue, j);
    return end > j ? end : kNone;
  }

  // \bPREFIX[A-Za-z0-9_-]{least,}
  std::size_t prefixed(std::size_t i, std::string_view prefix, std::size_t least) const noexcept {
    if (!boundary(i) || !literal(i, prefix)) return kNone;
    const std::size_t start = i + prefix.size();
    const std::size_t end = run(kToken, start);
    return end - start >= least ? end : kNone;
  }

  // Whether a "." at `x` ends an address: [A-Z]{2,}\b after it.
  bool address_end_at(std::size_t x) const noexcept {
    if (cps_[x] != '.') return false;
    const std::size_t end = run(kLetter, x + 1);
    return end >= x + 3 && !word(end);
  }

  // \b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b. The local part is the whole
  // run from `i`, since "@" is outside it; the domain's greedy run gives
  // back characters until a "." that ends an address, so the match ends
  // after the last such "." inside the domain's run (one character at
  // least before it).
  std::size_t address(std::size_t i) const noexcept {
    if (!boundary(i)) return kNone;
    const std::size_t at = run(kLocal, i);
    if (at == i || !is(at, '@')) return kNone;
    const std::size_t domain = run(kDomain, at + 1);
    const std::size_t dot = last_dot_[domain];
    if (dot == kNone || dot < at + 2) return kNone;
    return run(kLetter, dot + 1);
  }

  // \beyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*
  std::size_t web_token(std::size_t i) const noexcept {
    if (!boundary(i) || !literal(i, "eyJ")) return kNone;
    const std::size_t header = run(kToken, i + 3);
    if (header == i + 3 || !is(header, '.') || !literal(header + 1, "eyJ")) return kNone;
    const std::size_t claims = run(kToken, header + 4);
    if (claims == header + 4 || !is(claims, '.')) return kNone;
    return run(kToken, claims + 1);
  }

  // The end of the armour line "-----WORD LABEL-----" at `i` (WORD "BEGIN"
  // or "END"), LABEL being [A-Z0-9 ]* ending in "PRIVATE KEY" or "PRIVATE
  // KEY BLOCK"; kNone when there is none. The label's run ends where "-"
  // starts, so its whole run is the label.
  std::size_t armour(std::size_t i, std::string_view word) const noexcept {
    if (!literal(i, "-----") || !literal(i + 5, word) || !is(i + 5 + word.size(), ' ')) return kNone;
    const std::size_t label = i + 6 + word.size();
    const std::size_t end = run(kLabel, label);
    if (!literal(end, "-----")) return kNone;
    const auto ends_with = [&](std::string_view suffix) {
      return end - label >= suffix.size() && literal(end - suffix.size(), suffix);
    };
    return ends_with("PRIVATE KEY") || ends_with("PRIVATE KEY BLOCK") ? end + 5 : kNone;
  }

  // A private-key block: its BEGIN line to the first END line after it, or
  // to the end of the text.
  std::size_t private_key(std::size_t i) {
    const std::size_t head = armour(i, "BEGIN");
    if (head == kNone) return kNone;
    return end_line(head);
  }

  // The end of the first END line at or after `from`, else the text's end.
  // The answer for an earlier start holds for every later start up to the
  // line it found, so each part of the text is searched once.
  std::size_t end_line(std::size_t from) {
    if (!(end_searched_ != kNone && from >= end_searched_ && from <= end_found_)) {
      end_searched_ = from;
      end_found_ = n_;
      end_after_ = n_;
      for (std::size_t q = from; q < n_; ++q) {
        if (cps_[q] != '-') continue;
        const std::size_t end = armour(q, "END");
        if (end != kNone) {
          end_found_ = q;
          end_after_ = end;
          break;
        }
      }
    }
    return end_after_;
  }

  // \bbasic\s+ and padded base64 that decodes to a user:password pair.
  std::size_t basic(std::size_t i) const noexcept {
    if (!boundary(i) || !literal(i, "basic")) return kNone;
    const std::size_t start = run(kSpace, i + 5);
    if (start == i + 5) return kNone;
    const std::size_t data = run(kBase64, start);
    std::size_t end = data;
    while (end < n_ && end - data < 2 && cps_[end] == '=') ++end;
    if (end == start || (end - start) % 4 != 0 || is(end, '=') || (end < n_ && base64(cps_[end]))) return kNone;
    // Decoded bytes hold a ":" when some group of four decodes to one.
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t k = start; k < data; ++k) {
      const char32_t c = cps_[k];
      const std::uint32_t value = c >= 'A' && c <= 'Z'   ? c - 'A'
                                  : c >= 'a' && c <= 'z' ? c - 'a' + 26
                                  : digit(c)             ? c - '0' + 52
                                  : c == '+'             ? 62
                                                         : 63;
      bits = (bits << 6) | value;
      held += 6;
      if (held >= 8) {
        held -= 8;
        if (((bits >> held) & 0xFF) == ':') return end;
      }
    }
    return kNone;
  }

  // (?<=://)[^\s/?#@:]*:[^\s/?#@]+(?=@)
  std::size_t user_info(std::size_t i) const noexcept {
    if (i < 3 || cps_[i - 3] != ':' || cps_[i - 2] != '/' || cps_[i - 1] != '/') return kNone;
    const std::size_t colon = run(kUser, i);
    if (!is(colon, ':')) return kNone;
    const std::size_t end = run(kPassword, colon + 1);
    return end > colon + 1 && is(end, '@') ? end : kNone;
  }

  std::u32string cps_;
  std::size_t n_ = 0;
  std::vector<std::size_t> offsets_;
  std::vector<std::uint32_t> runs_;
  std::vector<std::uint16_t> masks_;
  std::vector<std::size_t> last_dot_;
  // The last END line search: where it began, where the line it found
  // starts (the text's end: none) and where that line ends.
  std::size_t end_searched_ = kNone;
  std::size_t end_found_ = kNone;
  std::size_t end_after_ = kNone;
};

}  // namespace

std::vector<SecretMatch> secret_matches(std::string_view text) {
  Scanner scanner(text);
  std::vector<SecretMatch> out;
  std::size_t from = 0;
  while (const auto found = scanner.next(from)) {
    out.push_back({scanner.byte(found->first), scanner.byte(found->second)});
    from = found->second;
  }
  return out;
}

bool has_secret(std::string_view text) { return Scanner(text).next(0).has_value(); }

std::string redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (const SecretMatch& match : secret_matches(text)) {
    out.append(text.substr(done, match.begin - done));
    out.append(REDACTED);
    done = match.end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace brindlecoast::service::learning
