#pragma once
// The character classes and line boundaries of Python's Unicode-aware text
// rules (Python 3.11, Unicode 14), which the encoders' patterns and the
// configuration's number syntax were written with. PCRE2's \s, \d and \w
// under UCP are different sets, so every matcher uses these instead.
//
// The tokenizer has its own classes (service/tokenizer_classes.hpp): it
// follows the reference encoder's Unicode 16, not Python's.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecoast::core::pychars {

// General category Zs, or bidirectional class WS, B or S: U+0009..U+000D,
// U+001C..U+001F, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t cp) noexcept;

// General category Nd (every script's decimal digits, not only 0-9).
bool is_decimal(char32_t cp) noexcept;

// The digit's value 0..9 for a code point of category Nd, -1 for any other.
int decimal_value(char32_t cp) noexcept;

// A letter (Lu, Ll, Lt, Lm, Lo), a code point with a numeric value (numeric
// type Decimal, Digit or Numeric), or "_".
bool is_word(char32_t cp) noexcept;

// The same sets as PCRE2 bracket expressions ("[\\t-\\r...]"), for writing
// reference patterns that agree with the rules.
std::string pcre2_space_class();
std::string pcre2_decimal_class();
std::string pcre2_word_class();

// Byte length of the line boundary of str.splitlines that starts at byte
// `pos` of `text` (0 when none starts there): "\r\n" is one boundary; the
// others are "\n", "\r", U+000B, U+000C, U+001C, U+001D, U+001E, U+0085,
// U+2028 and U+2029.
std::size_t line_break_at(std::string_view text, std::size_t pos) noexcept;

// The text cut after every line boundary, each line keeping its boundary
// (splitlines(keepends=True)); no empty last line, none for an empty text.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace brindlecoast::core::pychars
