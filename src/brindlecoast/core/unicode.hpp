#pragma once
// Unicode character properties and mappings as Python 3.12 applies them
// (Unicode 15.0, through ICU 72): identifier and word classes, NFKC,
// lower- and upper-casing, full case folding and character names.
//
// Texts are generalized UTF-8 (text.hpp). A surrogate code point has no
// mapping: the functions below keep every surrogate where it stands and map
// the runs between them, so a text round-trips its surrogates exactly.

#include <optional>
#include <string>
#include <string_view>

namespace brindlecoast::core::unicode {

// Derived property XID_Start (letters, letter numbers, Other_ID_Start).
bool is_xid_start(char32_t cp) noexcept;
// Derived property XID_Continue (XID_Start plus marks, digits, connectors).
bool is_xid_continue(char32_t cp) noexcept;

// A letter (general category Lu, Ll, Lt, Lm or Lo), a code point with a
// numeric type (Decimal, Digit or Numeric), or "_": the word characters of
// Unicode-aware patterns, in the same Unicode version as casefold(). (The
// pychars sets follow Python 3.11's older tables.)
bool is_word(char32_t cp) noexcept;

// A code point of numeric type Decimal or Digit (str.isdigit()): every
// script's decimal digits, superscripts and circled digits; not fractions.
bool is_digit(char32_t cp) noexcept;

// str.isidentifier(): a first code point that is "_" or XID_Start, then
// XID_Continue code points only. False for the empty text.
bool is_identifier(std::string_view text) noexcept;

// Normalization form KC (unicodedata.normalize("NFKC", text)).
std::string nfkc(std::string_view text);

// Full lower-case mapping, Final_Sigma included (str.lower()).
std::string lower(std::string_view text);

// Full upper-case mapping (str.upper()): one code point may become several
// ("\u00df" is "SS"), and the dotless i is "I".
std::string upper(std::string_view text);

// Full case folding (str.casefold()).
std::string casefold(std::string_view text);

// The code point of a character name or name alias, compared without regard
// to case, algorithmic names (Hangul syllables, CJK ideographs) included:
// what "\N{...}" accepts in a Python string literal. Nothing for an unknown
// name.
std::optional<char32_t> lookup_name(std::string_view name);

// The Unicode version of the tables in use, e.g. "15.0".
std::string version();

}  // namespace brindlecoast::core::unicode
