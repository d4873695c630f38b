/*
 * Decodes the character references of a text in one pass from left to right. unescape copies the
 * runs between ampersands whole and sends each '&' down a numeric or a named branch. The numeric
 * branch reads the digits, limits the number and appends what it stands for; the named one looks
 * the name up and falls back to shorter prefixes. The tables are searched by halving, so each must
 * stay sorted in ascending order. Output is not scanned again: "&amp;lt;" yields "&lt;".
 */
#include "brindlecoast/core/html.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/html_entities.hpp"
#include "brindlecoast/core/text.hpp"

namespace brindlecoast::core::html {

namespace {

// The digits Python's int() takes from a text before it refuses.
constexpr std::size_t MAX_DECIMAL_DIGITS = 4300;
// The longest name a reference may spell, in characters.
constexpr std::size_t MAX_NAME = 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  // Setting bit 0x20 folds 'A' to 'a', so both give 10. Correct only for a character that is_hex
  // accepts.
  return (c | 0x20) - 'a' + 10;
}

bool ends_name(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';';
}

// The name is compared exactly, including a trailing ';' when the caller passes one, so "amp" and
// "amp;" are separate entries.
const HtmlEntity* find_entity(std::string_view name) {
  const auto* end = std::end(HTML_ENTITIES);
  const auto* it = std::lower_bound(std::begin(HTML_ENTITIES), end, name,
                                    [](const HtmlEntity& e, std::string_view n) { return e.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

// What a numeric reference of `number` (saturated past U+10FFFF) stands for.
void append_number(std::string& out, std::uint32_t number) {
  const auto* end = std::end(INVALID_CHARREFS);
  const auto* replaced = std::lower_bound(std::begin(INVALID_CHARREFS), end, number,
                                          [](const CharrefReplacement& r, std::uint32_t n) { return r.number < n; });
  if (replaced != end && replaced->number == number) {
    out += replaced->value;
    return;
  }
  if ((number >= 0xD800 && number <= 0xDFFF) || number > 0x10FFFF) {
    text::append(out, text::kReplacement);
    return;
  }
  // The reference is consumed but leaves no output.
  if (std::binary_search(std::begin(INVALID_CODEPOINTS), std::end(INVALID_CODEPOINTS), number)) return;
  text::append(out, static_cast<char32_t>(number));
}

// The numeric reference whose first digit stands at s[k] into `out`; returns
// the index after it.
std::size_t numeric(std::string_view s, std::size_t k, bool hex, std::string& out) {
  const std::size_t n = s.size();
  std::uint32_t number = 0;
  std::size_t d = k;
  while (d < n && (hex ? is_hex(s[d]) : is_digit(s[d]))) {
    // Held at 0x110000, the next step is at most 0x110000 * 16 + 15, which fits 32 bits, so a long
    // run of digits cannot wrap round to a valid code point.
    number = std::min<std::uint32_t>(number * (hex ? 16 : 10) + static_cast<std::uint32_t>(hex_value(s[d])),
                                      0x110000);
    ++d;
  }
  // Leading zeros count towards the limit, since the length of the run is measured and not the
  // value. Hex runs have no limit.
  if (!hex && d - k > MAX_DECIMAL_DIGITS) {
    throw InvalidValue("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                       std::to_string(d - k) + " digits");
  }
  if (d < n && s[d] == ';') ++d;
  append_number(out, number);
  return d;
}

}  // namespace

std::string unescape(std::string_view s) {
  const std::size_t n = s.size();
  const void* first = std::memchr(s.data(), '&', n);
  if (first == nullptr) return std::string(s);
  std::string out;
  out.reserve(n);
  std::size_t i = static_cast<std::size_t>(static_cast<const char*>(first) - s.data());
  out.append(s.substr(0, i));
  while (i < n) {
    if (s[i] != '&') {
      const void* next = std::memchr(s.data() + i, '&', n - i);
      const std::size_t j = next == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(next) - s.data());
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    const std::size_t j = i + 1;
    if (j < n && s[j] == '#') {
      if (j + 1 < n && is_digit(s[j + 1])) {
        i = numeric(s, j + 1, false, out);
      } else if (j + 2 < n && (s[j + 1] == 'x' || s[j + 1] == 'X') && is_hex(s[j + 2])) {
        i = numeric(s, j + 2, true, out);
      } else {
        // No digits follow, as in "&#xZ": only the '&' is written here, and "#xZ" is copied as
        // plain text on the next turn.
        out += '&';
        i = j;
      }
      continue;
    }
    // The name: up to MAX_NAME characters, the byte offset after each kept.
    std::array<std::size_t, MAX_NAME + 1> ends{};
    std::size_t count = 0;
    std::size_t k = j;
    while (k < n && count < MAX_NAME && !ends_name(s[k])) {
      std::size_t at = k;
      text::next(s, at);
      k = at;
      // ends[x] is the offset after the x-th character, so the prefix search below cuts between
      // characters and never inside a multi-byte one.
      ends[++count] = k;
    }
    if (count == 0) {
      out += '&';
      i = j;
      continue;
    }
    std::size_t end = k;
    if (end < n && s[end] == ';') ++end;
    const std::string_view name = s.substr(j, end - j);
    if (const HtmlEntity* entity = find_entity(name)) {
      out += entity->value;
      i = end;
      continue;
    }
    // The longest prefix of two or more characters (the ";" counts as one)
    // that names a reference, followed by the rest as written.
    const std::size_t characters = count + (end > k ? 1 : 0);
    bool found = false;
    // The full name has just failed, so the search starts one character shorter. "&notit;" has 6
    // characters; "notit" and "noti" fail, "not" matches, and "it;" follows as written. A single
    // character gives x = 0 and skips the loop.
    for (std::size_t x = characters - 1; x >= 2; --x) {
      const std::size_t cut = ends[x];
      if (const HtmlEntity* entity = find_entity(s.substr(j, cut - j))) {
        out += entity->value;
        out.append(s.substr(cut, end - cut));
        found = true;
        break;
      }
    }
    if (!found) out.append(s.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace brindlecoast::core::html
