// Terms (identifier-shaped tokens) and words (lower-case content words).

#include <array>
#include <functional>
#include <type_traits>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/unicode.hpp"
#include "brindlecoast/service/optimizer/chunk_select.hpp"
#include "brindlecoast/service/optimizer/chunk_select/internal.hpp"
#include "brindlecoast/service/optimizer/chunk_select/patterns.hpp"

namespace brindlecoast::service::optimizer::chunk_select {

namespace detail {

std::u32string code_points(std::string_view text) { return core::text::to_code_points(text); }

std::string utf8(std::u32string_view text) {
  std::string out;
  // A lower bound, since each code point takes at least one byte; the string grows for non-ASCII
  // text.
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      core::text::append(out, c);
    }
  }
  return out;
}

}  // namespace detail

namespace {

using patterns::digit;
using patterns::word;

bool term_body(char32_t c) noexcept { return word(c) || c == '.' || c == '/' || c == ':' || c == '-'; }
bool number_body(char32_t c) noexcept { return digit(c) || c == '.' || c == ',' || c == ':'; }
// Punctuation cut from the end of a match. The comma can only come from a number run, as
// term_body() does not accept it.
bool trailing(char32_t c) noexcept { return c == '.' || c == ':' || c == ',' || c == '-' || c == '/'; }

// SHAPE "[\d_./:-]|[a-z][A-Z]", anywhere.
template <typename Char>
bool shaped(std::basic_string_view<Char> s) noexcept {
  // Goes through the unsigned type so that a char with its high bit set would not be sign-extended
  // into a huge code point.
  const auto at = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::make_unsigned_t<Char>>(s[i])); };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = at(i);
    if (digit(c) || c == '_' || c == '.' || c == '/' || c == ':' || c == '-') return true;
    // A lower-case letter directly before a capital is enough: "fooBar" passes, while "FOOBAR" and
    // "foobar" do not.
    if (patterns::ascii_lower(c) && i + 1 < s.size() && patterns::ascii_upper(at(i + 1))) return true;
  }
  return false;
}

// words() looks up only matches of four or more characters, so shorter words need no entry here.
const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> stop = {
      "about", "after", "also",  "been",  "before", "being", "could", "each",  "false", "from",  "have",
      "into",  "just",  "like",  "made",  "make",   "many",  "more",  "most",  "much",  "none",  "null",
      "only",  "other", "over",  "same",  "self",   "should", "some", "such",  "than",  "that",  "their",
      "them",  "then",  "there", "these", "they",   "this",  "those", "true",  "under", "used",  "using",
      "very",  "were",  "what",  "when",  "where",  "which", "while", "will",  "with",  "would", "your"};
  return stop;
}

}  // namespace

namespace {

// This overload pair lets terms_in() serve both character types with one body.
std::string as_text(std::string_view s) { return std::string(s); }
std::string as_text(std::u32string_view s) { return detail::utf8(s); }

// Visits terms from left to right, repeats included, as views into `s`. A term must be long enough
// before trimming, have at least 5 characters after it, and contain a digit, punctuation or a case
// change.
template <typename Char, typename Visit>
void each_term(std::basic_string_view<Char> s, Visit&& visit) {
  // TERM "[A-Za-z_][\w./:-]{6,}|\d[\d.,:]{4,}": both alternatives end in a
  // greedy run with nothing after it, so a match is the whole run when the
  // run is long enough.
  const auto at = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::make_unsigned_t<Char>>(s[i])); };
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const char32_t c = at(i);
    std::size_t end = i;
    if (patterns::ascii_lower(c) || patterns::ascii_upper(c) || c == '_') {
      std::size_t j = i + 1;
      while (j < n && term_body(at(j))) ++j;
      // Six characters after the first, so "foo.bar" is just long enough and "foo.ba" is not.
      if (j - i - 1 >= 6) end = j;
    } else if (digit(c)) {
      std::size_t j = i + 1;
      while (j < n && number_body(at(j))) ++j;
      if (j - i - 1 >= 4) end = j;
    }
    if (end == i) {
      // Only one character is skipped after a short run, since a term may begin inside it: in
      // "1234abc.def" the digits fail, and the scan then finds "abc.def". Failed runs are at most
      // six characters long, so the rescanning stays bounded.
      ++i;
      continue;
    }
    std::size_t stop = end;
    while (stop > i && trailing(at(stop - 1))) --stop;
    // Checked again because trimming may leave little: "foo:::::" passes the first length test but
    // shrinks to "foo" and is dropped, while "server.log:" becomes "server.log".
    if (stop - i >= 5) {
      const std::basic_string_view<Char> match = s.substr(i, stop - i);
      if (shaped(match)) visit(match);
    }
    // Continues after the untrimmed run, so the punctuation cut off is not scanned again.
    i = end;
  }
}

}  // namespace

namespace detail {

// For ASCII input the views point into `s`. Otherwise each one points to a temporary UTF-8 string
// that ends with the call, so a visitor must copy what it wants to keep.
void for_each_term(std::string_view s, const std::function<void(std::string_view)>& visit) {
  if (core::text::is_ascii(s)) {
    each_term(s, visit);
    return;
  }
  const std::u32string wide = code_points(s);
  each_term(std::u32string_view(wide), [&](std::u32string_view match) { visit(utf8(match)); });
}

}  // namespace detail

namespace {

template <typename Char>
Vocabulary terms_in(std::basic_string_view<Char> s) {
  Vocabulary out;
  each_term(s, [&](std::basic_string_view<Char> match) { out.insert(as_text(match)); });
  return out;
}

}  // namespace

Vocabulary terms(std::u32string_view s) { return terms_in(s); }

Vocabulary terms(std::string_view s) {
  if (core::text::is_ascii(s)) return terms_in(s);
  // The temporary code points live until the full expression ends, and terms_in() has by then
  // turned its matches into strings of their own.
  return terms_in(std::u32string_view(detail::code_points(s)));
}

Vocabulary words(std::string_view s) {
  // WORD "[a-z][a-z0-9_]{3,}" over the lower-cased text: ASCII only, so the
  // UTF-8 bytes can be scanned as they are (no ASCII byte occurs inside a
  // longer sequence).
  const std::string lowered = core::unicode::lower(s);
  Vocabulary out;
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto body = [&](char c) { return lower(c) || (c >= '0' && c <= '9') || c == '_'; };
  const std::size_t n = lowered.size();
  std::size_t i = 0;
  while (i < n) {
    if (!lower(lowered[i])) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && body(lowered[j])) ++j;
    // Needs three characters after the first, four in all. The scan asks for no boundary before a
    // word, so "2nd_try" yields "nd_try".
    if (j - i - 1 < 3) {
      ++i;
      continue;
    }
    std::string_view match(lowered.data() + i, j - i);
    // The whole match is compared, so "would" is dropped but "would_be" stays.
    if (!stop_words().contains(match)) out.emplace(match);
    i = j;
  }
  return out;
}

// Goes through UTF-8 so that both overloads share one lower-casing and one scan.
Vocabulary words(std::u32string_view s) { return words(detail::utf8(s)); }

}  // namespace brindlecoast::service::optimizer::chunk_select
