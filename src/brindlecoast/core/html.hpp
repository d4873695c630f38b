#pragma once
// Python's html.unescape: the named and numeric character references of the
// HTML standard decoded in a text, with CPython's exact treatment of the
// corner cases, for readers whose results must agree with pages read by it.

#include <string>
#include <string_view>

namespace brindlecoast::core::html {

// `text` (generalized UTF-8) with each reference replaced, scanning left to
// right, one pass, linear in the text:
// - "&#" and ASCII digits, or "&#x"/"&#X" and hex digits, each with an
//   optional ";": the code point; 0 and 0x80..0x9F as the HTML standard
//   reads them (U+FFFD, Windows-1252), a surrogate or a number past U+10FFFF
//   as U+FFFD, a non-character or control code point as nothing;
// - "&" and 1 to 32 characters other than tab, line feed, form feed, blank,
//   "<", "&", "#" and ";", with an optional ";": the named reference of that
//   name, else the one of its longest prefix of two or more characters
//   followed by the rest; text without such a name stays as written.
// Throws InvalidValue for a decimal reference of more than 4,300 digits,
// which Python's int() refuses.
std::string unescape(std::string_view text);

}  // namespace brindlecoast::core::html
