#pragma once
// Whole-word searches for fixed keyword lists, as Python's `re` finds
// "(?i)\b(?:w1|w2|...)\b" in a str: word boundaries by Python's word
// characters (core/pychars.hpp), letters compared case-blind under Python's
// simple case rules. Besides the ASCII pairs, four characters past ASCII
// match an ASCII letter: U+0130 and U+0131 match "i", U+017F matches "s" and
// U+212A (the Kelvin sign) matches "k". A blank inside a keyword matches one
// space exactly. Linear: each word start tries each keyword once.

#include <span>
#include <string_view>

namespace brindlecoast::service::optimizer::prose {

// Keywords are lower-case ASCII letters with single spaces between words,
// each beginning and ending with a letter.
bool has_keyword(std::string_view text, std::span<const std::string_view> keywords);

// Whether the code point matches the lower-case ASCII letter (or space)
// `letter` without regard to case.
bool same_letter(char32_t cp, char letter) noexcept;

}  // namespace brindlecoast::service::optimizer::prose
