#pragma once
// How a Python 3.11 program shows a str: repr()'s quoted form and
// str.isprintable(); and how it shows a count with format(n, ","). Messages that name a user's value (an unknown argument,
// a configuration key, a path) are read by people and scripts that know
// Python's form, so every such message quotes through here.

#include <cstdint>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::core::pyrepr {

// False for the code points Python 3.11 (Unicode 14) refuses: the categories
// Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs except U+0020; false beyond U+10FFFF.
bool is_printable(char32_t cp) noexcept;

// The quoted form of a text (generalized UTF-8, surrogates allowed): single
// quotes, or double quotes when the text holds a single quote and no double
// quote; backslash escapes for the chosen quote, the backslash, tab, line
// feed, carriage return and every non-printable code point (\xhh, \uhhhh,
// \Uhhhhhhhh, lower-case hex). The result holds no surrogate, so it is plain
// UTF-8.
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// An integer in decimal digits with a comma between each group of three
// counted from the right, the sign in front: 999, 1,000, -1,234.
std::string grouped(std::int64_t n);

// How Python shows the value json.loads made of `value` (its repr, which is
// also its str() unless it is a text): None, True, False, integers, floats
// in their shortest form ("1.0", "1e+16", "nan", "inf"), quoted texts, and
// lists and dicts with ", " and ": " between their parts.
std::string repr(const Json& value);

}  // namespace brindlecoast::core::pyrepr
