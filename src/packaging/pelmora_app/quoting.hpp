#pragma once
// How the dispatcher shows an argument it does not know: the same quoted form
// that a Python program prints for a str, so that users and scripts see the
// messages they already know.

#include <string>
#include <string_view>

namespace packaging::pelmora_app {

// False for the code points a Python 3.11 str.isprintable() refuses: Unicode
// 14 categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs, except U+0020.
bool is_printable(char32_t cp);

// The quoted form of a text (generalized UTF-8, surrogates allowed): single
// quotes, or double quotes when the text holds a single quote and no double
// quote; backslash escapes for the quote, the backslash, tab, line feed,
// carriage return and every non-printable code point (\xNN, \uNNNN,
// \UNNNNNNNN, lower-case hex). The result holds no surrogate, so it is plain
// UTF-8.
std::string quoted_form(std::string_view text);

}  // namespace packaging::pelmora_app
