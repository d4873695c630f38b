#pragma once
// The character classes that the codec's patterns were written with, as
// Python's Unicode-aware `re` defines them (Unicode 14). PCRE2's \s, \d and \w
// under UCP are different sets, so every matcher of the codec uses these.

#include <string>

namespace brindlecoast::standalone::codec::chars {

// General category Zs, or bidirectional class WS, B or S: U+0009..U+000D,
// U+001C..U+001F, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t cp) noexcept;

// General category Nd (every script's decimal digits, not only 0-9).
bool is_decimal(char32_t cp) noexcept;

// A letter (Lu, Ll, Lt, Lm, Lo), a code point with a numeric value (numeric
// type Decimal, Digit or Numeric), or "_".
bool is_word(char32_t cp) noexcept;

// The same sets as PCRE2 bracket expressions ("[\\t-\\r...]"), for writing
// reference patterns that agree with the rules.
std::string pcre2_space_class();
std::string pcre2_decimal_class();
std::string pcre2_word_class();

}  // namespace brindlecoast::standalone::codec::chars
