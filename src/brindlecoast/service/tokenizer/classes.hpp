#pragma once
// The character classes that the o200k_base pre-tokenizer distinguishes, per
// code point, after Unicode 16.0 (the version the reference encoder uses).
// Deliberately separate from core/pychars.hpp, whose Python classes follow
// Unicode 14: token counts must match the reference encoder's.

#include <cstdint>

namespace brindlecoast::service::tokenizer {

enum class CharClass : std::uint8_t {
  kOther = 0,    // punctuation, symbols, controls, unassigned, ...
  kUpper = 1,    // Lu, Lt
  kLower = 2,    // Ll
  kLetter = 3,   // Lm, Lo: both upper-like and lower-like in the pattern
  kMark = 4,     // M: not a letter, yet part of every letter run
  kNumber = 5,   // N
  kSpace = 6,    // White_Space other than CR and LF
  kNewline = 7,  // CR, LF
};

namespace detail {
extern const std::uint16_t kClassIndex[0x110000 / 128];
extern const std::uint8_t kClassBlocks[];
}  // namespace detail

// `cp` must be below 0x110000.
inline CharClass char_class(char32_t cp) noexcept {
  return static_cast<CharClass>(detail::kClassBlocks[detail::kClassIndex[cp >> 7] * 128u + (cp & 127u)]);
}

}  // namespace brindlecoast::service::tokenizer
