#pragma once
// The character classes and line boundaries of Python's Unicode-aware text
// rules (Python 3.11, Unicode 14), which the encoders' patterns and the
// configuration's number syntax were written with. PCRE2's \s, \d and \w
// under UCP are different sets, so every matcher uses these instead.
//
// The tokenizer has its own classes (service/tokenizer/classes.hpp): it
// follows the reference encoder's Unicode 16, not Python's.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brindlecoast::core::pychars {

// The tests below for code points past ASCII; ASCII, the common case, is
// answered inline.
namespace detail {
bool is_space_beyond_ascii(char32_t cp) noexcept;
bool is_decimal_beyond_ascii(char32_t cp) noexcept;
bool is_word_beyond_ascii(char32_t cp) noexcept;
}  // namespace detail

// General category Zs, or bidirectional class WS, B or S: U+0009..U+000D,
// U+001C..U+001F, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
inline bool is_space(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  return detail::is_space_beyond_ascii(cp);
}

// `text` without the white space (is_space) at both ends, as str.strip().
std::string_view strip(std::string_view text);

// True when `text` holds nothing but white space (or nothing at all).
bool is_blank(std::string_view text);

// `text` read as Python's float() reads a str: white space at both ends
// ignored; an optional sign; "inf", "infinity" or "nan" in any case, or
// digits with an optional fraction (either side of the point may be empty,
// not both) and an optional exponent, with single underscores allowed
// between digits and any script's decimal digits read as their values.
// Overflow gives an infinity, underflow zero. Nothing for any other text,
// and for bytes that are not a text (malformed UTF-8).
std::optional<double> to_float(std::string_view text);

// General category Nd (every script's decimal digits, not only 0-9).
inline bool is_decimal(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return detail::is_decimal_beyond_ascii(cp);
}

// The digit's value 0..9 for a code point of category Nd, -1 for any other.
int decimal_value(char32_t cp) noexcept;

// A letter (Lu, Ll, Lt, Lm, Lo), a code point with a numeric value (numeric
// type Decimal, Digit or Numeric), or "_".
inline bool is_word(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || cp == '_';
  return detail::is_word_beyond_ascii(cp);
}

// The same sets as PCRE2 bracket expressions ("[\\t-\\r...]"), for writing
// reference patterns that agree with the functions above.
std::string pcre2_space_class();
std::string pcre2_decimal_class();
std::string pcre2_word_class();

// Byte length of the line boundary of str.splitlines that starts at byte
// `pos` of `text` (0 when none starts there): "\r\n" is one boundary; the
// others are "\n", "\r", U+000B, U+000C, U+001C, U+001D, U+001E, U+0085,
// U+2028 and U+2029.
std::size_t line_break_at(std::string_view text, std::size_t pos) noexcept;

// Calls `visit(line, boundary)` for every line of `text` in order: the line
// without its boundary, and the boundary's byte length (0 for a last line
// that has none). An empty text has no lines, and a final boundary does not
// start an empty one.
template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit);

// The text cut after every line boundary, each line keeping its boundary
// (splitlines(keepends=True)).
std::vector<std::string_view> split_lines(std::string_view text);

// ---- Implementation ---------------------------------------------------------

namespace detail {
// Bytes that may start a line boundary: the ASCII ones themselves, and the
// lead bytes of U+0085 (C2 85) and U+2028/U+2029 (E2 80 A8/A9). Lead bytes
// never occur inside another sequence, so a byte scan is exact.
inline constexpr std::array<bool, 256> kMayStartLineBreak = [] {
  std::array<bool, 256> t{};
  for (unsigned char b : {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0xC2, 0xE2}) t[b] = true;
  return t;
}();

#if defined(__SSE2__)
// One bit for each of the sixteen bytes at p that may start a line boundary
// (kMayStartLineBreak): a byte in 0A..0D or 1C..1E, or C2 or E2 (the only
// bytes that give E2 with bit 5 set). Tabs and the other control bytes do not
// count, so they never stop a scan.
inline unsigned line_break_mask16(const char* p) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // x + (0x80 - a) < -128 + k + 1, signed: x in [a, a + k] (the addition
  // moves that range, and only that one, to the lowest signed bytes).
  const __m128i controls =
      _mm_or_si128(_mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(0x80 - 0x0A)), _mm_set1_epi8(-128 + 4)),
                   _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(0x80 - 0x1C)), _mm_set1_epi8(-128 + 3)));
  const __m128i leads = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8(static_cast<char>(0xE2)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(controls, leads)));
}
#endif
}  // namespace detail

#if defined(__SSE2__)
// One bit for each of the sixteen bytes of v that is ASCII white space by
// is_space: 09..0D or 1C..20.
inline unsigned ascii_space_mask16(__m128i v) noexcept {
  // As in detail::line_break_mask16: x + (0x80 - a) < -128 + 5, signed, for
  // x in [a, a + 4].
  const __m128i five = _mm_set1_epi8(-128 + 5);
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(0x80 - 0x09)), five),
                                     _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(0x80 - 0x1C)), five))));
}
#endif

template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  const char* const p = text.data();
  const std::size_t size = text.size();
  std::size_t start = 0;  // where the current line starts
  // Every byte that may start a boundary is looked at in order, except those
  // inside a boundary already taken (the "\n" of "\r\n"); a boundary there
  // ends the current line.
  const auto at_candidate = [&](std::size_t at) {
    if (at < start) return;
    const std::size_t width = p[at] == '\n' ? 1 : line_break_at(text, at);
    if (width == 0) return;
    visit(text.substr(start, at - start), width);
    start = at + width;
  };
  std::size_t pos = 0;
#if defined(__SSE2__)
  // Two blocks at a time (one mask of 32 bits), then one.
  for (; size - pos >= 32; pos += 32) {
    std::uint32_t mask = detail::line_break_mask16(p + pos) | (detail::line_break_mask16(p + pos + 16) << 16);
    for (; mask != 0; mask &= mask - 1) at_candidate(pos + static_cast<std::size_t>(std::countr_zero(mask)));
  }
  for (; size - pos >= 16; pos += 16) {
    for (unsigned mask = detail::line_break_mask16(p + pos); mask != 0; mask &= mask - 1) {
      at_candidate(pos + static_cast<std::size_t>(std::countr_zero(mask)));
    }
  }
#endif
  for (; pos < size; ++pos) {
    if (detail::kMayStartLineBreak[static_cast<unsigned char>(p[pos])]) at_candidate(pos);
  }
  if (start < size) visit(text.substr(start), std::size_t{0});
}

}  // namespace brindlecoast::core::pychars
