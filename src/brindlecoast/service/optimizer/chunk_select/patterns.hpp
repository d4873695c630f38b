#pragma once
// The module's patterns as hand-written matchers over code points, each with
// the matches Python's `re` finds for the pattern quoted above it (Unicode
// classes from core/pychars.hpp) and each linear in its subject: every
// pattern here is a chain of greedy runs whose backtracking can only end at
// one place, so the matchers take that place directly.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/pychars.hpp"

namespace brindlecoast::service::optimizer::chunk_select::patterns {

using View = std::u32string_view;

inline bool space(char32_t c) noexcept { return core::pychars::is_space(c); }
inline bool word(char32_t c) noexcept { return core::pychars::is_word(c); }
inline bool digit(char32_t c) noexcept { return core::pychars::is_decimal(c); }
inline bool ascii_lower(char32_t c) noexcept { return c >= 'a' && c <= 'z'; }
inline bool ascii_upper(char32_t c) noexcept { return c >= 'A' && c <= 'Z'; }

// What an ASCII letter of a case-insensitive pattern meets in a subject:
// the code points whose simple lower-case form is that letter, and those
// the engine treats as the same letter (dotless i, long s). Everything else
// folds to itself.
inline char32_t fold(char32_t c) noexcept {
  if (c < 0x80) return ascii_upper(c) ? c + 32 : c;
  switch (c) {
    case 0x130:   // LATIN CAPITAL LETTER I WITH DOT ABOVE
    case 0x131:   // LATIN SMALL LETTER DOTLESS I
      return U'i';
    case 0x17F:   // LATIN SMALL LETTER LONG S
      return U's';
    case 0x212A:  // KELVIN SIGN
      return U'k';
    default:
      return c;
  }
}

// True when `lit` (ASCII lower case and spaces) stands at `at`, letters
// compared case-insensitively.
inline bool folded_at(View s, std::size_t at, std::string_view lit) noexcept {
  if (at > s.size() || s.size() - at < lit.size()) return false;
  for (std::size_t i = 0; i < lit.size(); ++i) {
    if (fold(s[at + i]) != static_cast<char32_t>(lit[i])) return false;
  }
  return true;
}

// "^(Chunk ID:|Wall time|Process exited|Original token count|Output:|Total
// output lines|Script completed|Script running|Exit code:|Command:)"
bool banner(View line) noexcept;

// "^([^\s:]+\.[\w]+):\d+[:-]": the length of group 1 (the path), or nothing.
std::optional<std::size_t> search(View line) noexcept;

// ERR: "error|fail|exception|traceback|panic|fatal|denied|not found|warn|
// assert|refused|timeout|killed", case-insensitive, anywhere.
bool error_word(View text) noexcept;

// "(?i)\b(error|fail(ed|ure)?|exception|traceback|panic|fatal)\b", anywhere.
bool error_token(View text) noexcept;

// TS, matched at the start of a line: "^\s*(?:\[?\d{4}-\d\d-\d\d|
// [A-Z][a-z]{2}\s+\d+\s\d\d:|\d\d:\d\d:\d\d|(?:INFO|DEBUG|WARN|WARNING|ERROR)\b)"
bool timestamp(View line) noexcept;

// Non-overlapping matches of "https?://".
std::size_t url_count(View text) noexcept;

// Non-overlapping matches of `(?:^|[\s"\'(])[\w.-]*/[\w./-]+\.\w+`.
std::size_t path_count(View text) noexcept;

// Non-overlapping matches of "\d+(?:\.\d+)?".
std::size_t number_count(View text) noexcept;

}  // namespace brindlecoast::service::optimizer::chunk_select::patterns
