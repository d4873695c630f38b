#pragma once
// The o200k_base pre-tokenizer: splits a text into the pieces that its
// pattern
//
//   [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
//
// finds with backtracking (leftmost-first) semantics, \s being Unicode
// White_Space and the classes those of Unicode 16.0. Written by hand because
// it is several times faster than the regular expression and linear on any
// input. Every position starts a match, so the pieces cover the text.

#include <array>
#include <cstddef>
#include <string_view>

#include "brindlecoast/service/tokenizer/classes.hpp"

namespace brindlecoast::service::tokenizer {

// The pattern this pre-tokenizer implements, exactly as an encoding's
// metadata spells it.
extern const std::string_view kO200kPattern;

namespace split {

inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);

constexpr unsigned bit(CharClass c) { return 1u << static_cast<unsigned>(c); }

// The classes of the ASCII characters (Unicode's: White_Space there is TAB
// to CR and SPACE), as sets; the tests hold them to the generated tables.
constexpr std::array<unsigned, 128> kAsciiSets = [] {
  std::array<unsigned, 128> sets{};
  for (unsigned c = 0; c < 128; ++c) {
    CharClass k = CharClass::kOther;
    if (c >= 'A' && c <= 'Z') k = CharClass::kUpper;
    if (c >= 'a' && c <= 'z') k = CharClass::kLower;
    if (c >= '0' && c <= '9') k = CharClass::kNumber;
    if (c == '\t' || c == '\v' || c == '\f' || c == ' ') k = CharClass::kSpace;
    if (c == '\n' || c == '\r') k = CharClass::kNewline;
    sets[c] = bit(k);
  }
  return sets;
}();

// The pattern's character sets as sets of classes.
constexpr unsigned kUpperSet = bit(CharClass::kUpper) | bit(CharClass::kLetter) | bit(CharClass::kMark);
constexpr unsigned kLowerSet = bit(CharClass::kLower) | bit(CharClass::kLetter) | bit(CharClass::kMark);
// [^\r\n\p{L}\p{N}]
constexpr unsigned kLeadSet = bit(CharClass::kOther) | bit(CharClass::kMark) | bit(CharClass::kSpace);
// [^\s\p{L}\p{N}]
constexpr unsigned kSymbolSet = bit(CharClass::kOther) | bit(CharClass::kMark);
constexpr unsigned kSpaceSet = bit(CharClass::kSpace) | bit(CharClass::kNewline);

struct Char {
  unsigned set;  // bit(class)
  std::size_t len;
};

// The pieces of one text; next(i) is the end of the piece that starts at i.
class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  std::size_t next(std::size_t i) const noexcept {
    const Char c0 = at(i);
    const std::size_t after = i + c0.len;
    // The two letter-run alternatives, each first with a leading character
    // and then without one.
    if ((c0.set & kLeadSet) && after < n_) {
      std::size_t e = upper_then_lower(after);
      if (e != kNone) return contraction(e);
    }
    if (c0.set & (kUpperSet | kLowerSet)) {
      std::size_t e = upper_then_lower(i);
      if (e != kNone) return contraction(e);
    }
    if ((c0.set & kLeadSet) && after < n_ && (at(after).set & kUpperSet)) return contraction(upper_run(after));
    if (c0.set & kUpperSet) return contraction(upper_run(i));
    // \p{N}{1,3}
    if (c0.set == bit(CharClass::kNumber)) {
      std::size_t k = after;
      for (int more = 0; more < 2 && k < n_; ++more) {
        Char c = at(k);
        if (c.set != bit(CharClass::kNumber)) break;
        k += c.len;
      }
      return k;
    }
    // " ?[^\s\p{L}\p{N}]+[\r\n/]*"
    std::size_t q = kNone;
    if (s_[i] == ' ' && after < n_ && (at(after).set & kSymbolSet)) {
      q = after;
    } else if (c0.set & kSymbolSet) {
      q = i;
    }
    if (q != kNone) {
      std::size_t k = q;
      while (k < n_) {
        Char c = at(k);
        if (!(c.set & kSymbolSet)) break;
        k += c.len;
      }
      while (k < n_ && (s_[k] == '\r' || s_[k] == '\n' || s_[k] == '/')) ++k;
      return k;
    }
    // Only white space is left for c0.
    std::size_t k = i;
    std::size_t last_start = i;
    std::size_t after_newline = kNone;
    while (k < n_) {
      Char c = at(k);
      if (!(c.set & kSpaceSet)) break;
      last_start = k;
      k += c.len;
      if (c.set == bit(CharClass::kNewline)) after_newline = k;
    }
    // \s*[\r\n]+ backs off to the last line break of the run.
    if (after_newline != kNone) return after_newline;
    // \s+(?!\S) takes the whole run at the end of the text, and otherwise
    // leaves its last character to the piece that follows.
    if (k == n_) return k;
    if (last_start > i) return last_start;
    // \s+
    return k;
  }

 private:
  // Inlined everywhere: one call per character is most of a long run's
  // cost, and the rarer longer characters stay out of line.
  [[gnu::always_inline]] Char at(std::size_t i) const noexcept {
    const unsigned b0 = s_[i];
    if (b0 < 0x80) return {kAsciiSets[b0], 1};
    return at_multibyte(i, b0);
  }

  [[gnu::always_inline]] Char at_multibyte(std::size_t i, unsigned b0) const noexcept {
    std::size_t left = n_ - i;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (left >= 2 && cont(s_[i + 1])) return {bit(char_class(((b0 & 0x1Fu) << 6) | (s_[i + 1] & 0x3Fu))), 2};
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (left >= 3 && cont(s_[i + 1]) && cont(s_[i + 2])) {
        char32_t cp = ((b0 & 0x0Fu) << 12) | ((s_[i + 1] & 0x3Fu) << 6) | (s_[i + 2] & 0x3Fu);
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {bit(char_class(cp)), 3};
      }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (left >= 4 && cont(s_[i + 1]) && cont(s_[i + 2]) && cont(s_[i + 3])) {
        char32_t cp = ((b0 & 0x07u) << 18) | ((s_[i + 1] & 0x3Fu) << 12) | ((s_[i + 2] & 0x3Fu) << 6) |
                      (s_[i + 3] & 0x3Fu);
        if (cp >= 0x10000 && cp < 0x110000) return {bit(char_class(cp)), 4};
      }
    }
    return {bit(CharClass::kOther), 1};
  }

  static bool cont(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

  // End of [U]*[W]+ starting at i, or kNone. Greedy [U]* takes the whole run
  // of U characters; when no W character follows, backtracking gives back
  // characters until the last one of the run that is also in W.
  std::size_t upper_then_lower(std::size_t i) const noexcept {
    std::size_t k = i;
    std::size_t last_lower_end = kNone;
    while (k < n_) {
      Char c = at(k);
      if (!(c.set & kUpperSet)) break;
      k += c.len;
      if (c.set & kLowerSet) last_lower_end = k;
    }
    if (k < n_) {
      Char c = at(k);
      if (c.set & kLowerSet) return lower_run(k + c.len);
    }
    return last_lower_end;
  }

  // End of [U]+[W]* starting at i (whose character is in U).
  std::size_t upper_run(std::size_t i) const noexcept {
    std::size_t k = i;
    while (k < n_) {
      Char c = at(k);
      if (!(c.set & kUpperSet)) break;
      k += c.len;
    }
    return lower_run(k);
  }

  std::size_t lower_run(std::size_t k) const noexcept {
    while (k < n_) {
      Char c = at(k);
      if (!(c.set & kLowerSet)) break;
      k += c.len;
    }
    return k;
  }

  // (?i:'s|'t|'re|'ve|'m|'ll|'d)? at e. Case folding also makes U+017F
  // (long s) an "s".
  std::size_t contraction(std::size_t e) const noexcept {
    if (e + 1 >= n_ || s_[e] != '\'') return e;
    unsigned c1 = s_[e + 1] | 0x20u;
    if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') return e + 2;
    if (e + 2 >= n_) return e;
    if (s_[e + 1] == 0xC5 && s_[e + 2] == 0xBF) return e + 3;
    unsigned c2 = s_[e + 2] | 0x20u;
    if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) return e + 3;
    return e;
  }

  const unsigned char* s_;
  std::size_t n_;
};

}  // namespace split

// End (byte offset) of the piece that starts at byte `pos` < text.size().
// `text` should be UTF-8; a byte that is not part of a valid sequence is a
// piece character of its own, of no letter, number or space class.
std::size_t next_piece(std::string_view text, std::size_t pos) noexcept;

}  // namespace brindlecoast::service::tokenizer
