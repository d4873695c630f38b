#pragma once
// The pieces of split::Scanner, found several times faster on ASCII text.
//
// Scanner classifies one character at a time and follows the pattern's
// alternatives with a branch for each; on the ASCII text that tool output
// mostly is, that decoding and branching is most of the cost of counting.
// BlockScanner lays out the classes of 4,096 bytes at a time as bit masks
// (one bit per byte, 16 bytes per step where SSE2 is available), so a run of
// one class ends at the first zero bit of its mask. Every piece whose
// outcome could depend on a character outside ASCII, or whose run reaches
// past the block, is handed to Scanner from its start, so the pieces are
// always Scanner's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "brindlecoast/service/tokenizer/split.hpp"

namespace brindlecoast::service::tokenizer::split {

// Byte classes of ASCII as BlockScanner tells them apart; every byte from
// 0x80 up is kWide (Scanner's to classify).
namespace block_class {
enum : std::uint8_t { kLower = 1, kUpper = 2, kDigit = 4, kWhite = 8, kNewline = 16, kOther = 32, kWide = 64 };
inline constexpr std::array<std::uint8_t, 256> kOf = [] {
  std::array<std::uint8_t, 256> of{};
  for (unsigned c = 0; c < 256; ++c) {
    std::uint8_t k = kOther;
    if (c >= 0x80) k = kWide;
    if (c >= 'a' && c <= 'z') k = kLower;
    if (c >= 'A' && c <= 'Z') k = kUpper;
    if (c >= '0' && c <= '9') k = kDigit;
    if (c == '\t' || c == '\v' || c == '\f' || c == ' ') k = kWhite;
    if (c == '\n' || c == '\r') k = kNewline;
    of[c] = k;
  }
  return of;
}();
}  // namespace block_class

// Where a piece must end, whatever text came before: between an ASCII
// letter or digit and a following ASCII character that is none of a letter,
// a digit and an apostrophe. No alternative of the pattern runs from a letter
// or digit into such a character (letter runs take only letters and marks,
// then a contraction that starts with an apostrophe; numbers only digits;
// symbol and white-space runs no letter or digit at all). The pieces before
// such a position q, from any piece start p, lie within [p, q) and depend on
// those bytes alone: a character that ends a run inside is inside, and q's
// own character ends the last run whichever of the set it is (the
// three-letter contractions need a letter there). So the token count of
// [p, q) is the count of those bytes as a text of their own.
//
// The first such q in [from, last] (1 <= from, last < text size), kNone when
// there is none.
inline std::size_t piece_fence(std::string_view text, std::size_t from, std::size_t last) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t q = from;
#if defined(__SSE2__)
  // 15 positions at a time, from the 16 bytes that start just before them:
  // the letters and digits among them are those before the positions, and
  // the stops among the last 15 those at them. The last step is cut at
  // `last` where the text goes on past it.
  const auto fences = [s](std::size_t at_q) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at_q - 1));
    // ASCII letters of either case, as lower case, and digits.
    const __m128i letter = _mm_cmplt_epi8(
        _mm_add_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
        _mm_set1_epi8(static_cast<char>(-128 + 26)));
    const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - '0'))),
                                         _mm_set1_epi8(static_cast<char>(-128 + 10)));
    const __m128i letter_digit = _mm_or_si128(letter, digit);
    const auto letters_digits = static_cast<unsigned>(_mm_movemask_epi8(letter_digit));
    // A letter, a digit, an apostrophe or a byte outside ASCII (its top bit):
    // the top bit of the bytes or'ed together.
    const unsigned stops = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter_digit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\''))), v)));
    return letters_digits & ~(stops >> 1) & 0x7FFFu;
  };
  for (; q + 14 <= last; q += 15) {
    if (const unsigned hits = fences(q); hits != 0) return q + static_cast<std::size_t>(__builtin_ctz(hits));
  }
  if (q <= last && q + 15 <= text.size()) {
    const unsigned hits = fences(q) & ((2u << (last - q)) - 1);
    return hits != 0 ? q + static_cast<std::size_t>(__builtin_ctz(hits)) : kNone;
  }
#endif
  for (; q <= last; ++q) {
    const std::uint8_t b = block_class::kOf[s[q - 1]];
    const unsigned char c = s[q];
    const std::uint8_t k = block_class::kOf[c];
    if ((b & (block_class::kLower | block_class::kUpper | block_class::kDigit)) &&
        (k & (block_class::kWhite | block_class::kNewline | block_class::kOther)) && c != '\'') {
      return q;
    }
  }
  return kNone;
}

class BlockScanner {
 public:
  explicit BlockScanner(std::string_view text) : BlockScanner(text, text.size()) {}
  // The pieces of `text`, where `readable` >= text size bytes from its start
  // may be read (the bytes past the text are read but never looked at).
  BlockScanner(std::string_view text, std::size_t readable)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), readable_(readable), general_(text) {}

  // Whether the block laid out last holds i (a piece starting there costs
  // no layout).
  bool covers(std::size_t i) const noexcept { return i - base_ < kBlockBytes; }

  // The end of the piece that starts at i < text size. Calls must come in
  // increasing order of i (as a counting loop makes them) to be fast; any
  // order gives the right answer.
  [[gnu::always_inline]] std::size_t next(std::size_t i) noexcept {
    const std::uint8_t c0 = cls(i);
    std::size_t e;
    if (c0 == kDigit) {
      // A number needs no masks: a run of digits loads none.
      e = digits(i);
    } else {
      if (i - base_ >= kBlockBytes) load(i);
      e = ascii_piece(i, c0);
    }
    return e != kNone ? e : general_.next(i);
  }

 private:
  static constexpr std::size_t kWords = 64;
  static constexpr std::size_t kBlockBytes = 64 * kWords;

  enum : std::uint8_t {
    kLower = block_class::kLower,
    kUpper = block_class::kUpper,
    kDigit = block_class::kDigit,
    kWhite = block_class::kWhite,
    kNewline = block_class::kNewline,
    kOther = block_class::kOther,
    kWide = block_class::kWide,
  };
  static constexpr std::uint8_t kLetter = kLower | kUpper;

  std::uint8_t cls(std::size_t k) const noexcept { return block_class::kOf[s_[k]]; }

  // Bit masks of the block [base_, base_ + kBlockBytes): bit j of word w is
  // the byte at base_ + 64 w + j. Bytes at or past the text's end are in no
  // class.
  struct Masks {
    std::uint64_t lower[kWords];
    std::uint64_t upper[kWords];
    std::uint64_t other[kWords];
    std::uint64_t white[kWords];  // white space, line breaks included
    std::uint64_t newline[kWords];
  };

  void load(std::size_t i) noexcept {
    base_ = i & ~std::size_t{63};
    limit_ = n_ - base_ < kBlockBytes ? n_ : base_ + kBlockBytes;
    const std::size_t words = (limit_ - base_ + 63) / 64;
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t lower = 0, upper = 0, other = 0, white = 0, newline = 0;
      const std::size_t at = base_ + 64 * w;
      const std::size_t valid = limit_ - at < 64 ? limit_ - at : 64;
      for (std::size_t part = 0; part < 64; part += 16) {
        unsigned l = 0, u = 0, o = 0, sp = 0, nl = 0;
        if (part < valid) classify(at + part, valid - part, l, u, o, sp, nl);
        lower |= std::uint64_t{l} << part;
        upper |= std::uint64_t{u} << part;
        other |= std::uint64_t{o} << part;
        white |= std::uint64_t{sp | nl} << part;
        newline |= std::uint64_t{nl} << part;
      }
      masks_.lower[w] = lower;
      masks_.upper[w] = upper;
      masks_.other[w] = other;
      masks_.white[w] = white;
      masks_.newline[w] = newline;
    }
    // A run that fills the last word looks at the next one and stops there;
    // none looks further.
    if (words < kWords) masks_.lower[words] = masks_.upper[words] = masks_.other[words] = masks_.white[words] =
        masks_.newline[words] = 0;
  }

  // The class masks of the (up to) 16 bytes at `at`, of which `valid` are
  // the text's.
  void classify(std::size_t at, std::size_t valid, unsigned& lower, unsigned& upper, unsigned& other,
                unsigned& space, unsigned& newline) const noexcept {
    const unsigned keep = valid >= 16 ? 0xFFFFu : (1u << valid) - 1;
#if defined(__SSE2__)
    __m128i v;
    if (valid >= 16 || readable_ - at >= 16) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + at));
    } else {
      alignas(16) unsigned char buffer[16] = {};
      std::memcpy(buffer, s_ + at, valid);
      v = _mm_load_si128(reinterpret_cast<const __m128i*>(buffer));
    }
    // Bytes in [lo, lo + count), with a signed comparison after a shift.
    const auto range = [&v](char lo, char count) {
      const __m128i shifted = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
      return _mm_movemask_epi8(_mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + count))));
    };
    const auto equal = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    const unsigned l = static_cast<unsigned>(range('a', 26));
    const unsigned u = static_cast<unsigned>(range('A', 26));
    const unsigned d = static_cast<unsigned>(range('0', 10));
    const unsigned nl = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(equal('\n'), equal('\r'))));
    const unsigned sp = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(equal(' '), equal('\t')), _mm_or_si128(equal('\v'), equal('\f')))));
    const unsigned wide = static_cast<unsigned>(_mm_movemask_epi8(v));
#else
    unsigned l = 0, u = 0, d = 0, nl = 0, sp = 0, wide = 0;
    for (std::size_t j = 0; j < valid && j < 16; ++j) {
      const std::uint8_t k = cls(at + j);
      l |= unsigned{k == kLower} << j;
      u |= unsigned{k == kUpper} << j;
      d |= unsigned{k == kDigit} << j;
      nl |= unsigned{k == kNewline} << j;
      sp |= unsigned{k == kWhite} << j;
      wide |= unsigned{k == kWide} << j;
    }
#endif
    lower = l & keep;
    upper = u & keep;
    newline = nl & keep;
    space = sp & keep;
    other = ~(l | u | d | nl | sp | wide) & keep;
  }

  // The first position from k on (k >= base_) whose byte is not in the mask
  // set `m`; at most limit_.
  std::size_t run_end(std::size_t k, const std::uint64_t* m) const noexcept {
    if (k >= limit_) return k;
    std::size_t w = (k - base_) >> 6;
    std::uint64_t outside = ~m[w] >> ((k - base_) & 63);
    if (outside != 0) return k + static_cast<std::size_t>(__builtin_ctzll(outside));
    for (++w; w < kWords; ++w) {
      if (m[w] != ~std::uint64_t{0}) return base_ + 64 * w + static_cast<std::size_t>(__builtin_ctzll(~m[w]));
    }
    return base_ + kBlockBytes;
  }

  // Whether the piece's end e can be trusted: the run stopped inside the
  // block, at the text's end or at an ASCII byte.
  bool settled(std::size_t e) const noexcept { return e >= n_ || (e < limit_ && s_[e] < 0x80); }

  // \p{N}{1,3} from the digit at i, or kNone when Scanner must decide.
  std::size_t digits(std::size_t i) const noexcept {
    std::size_t e = i + 1;
    for (int more = 0; more < 2 && e < n_; ++more) {
      const std::uint8_t c = cls(e);
      if (c == kWide) return kNone;
      if (c != kDigit) break;
      ++e;
    }
    return e;
  }

  // The piece starting at i (of class c0, not a digit), or kNone when
  // Scanner must decide; the block holding i is loaded.
  [[gnu::always_inline]] std::size_t ascii_piece(std::size_t i, std::uint8_t c0) const noexcept {
    if (c0 & kLetter) return letters(i);
    if (c0 == kWide) return kNone;
    // Other and white space may lead a letter run.
    const std::size_t a = i + 1;
    const std::uint8_t c1 = a < n_ ? cls(a) : 0;
    if (c1 == kWide) return kNone;
    if ((c0 & (kOther | kWhite)) && (c1 & kLetter)) return letters(a);
    // " ?[^\s\p{L}\p{N}]+[\r\n/]*"
    std::size_t q = kNone;
    if (c0 == kOther) q = i;
    if (s_[i] == ' ' && c1 == kOther) q = a;
    if (q != kNone) {
      std::size_t e = run_end(q + 1, masks_.other);
      if (!settled(e)) return kNone;
      while (e < n_ && (s_[e] == '\r' || s_[e] == '\n' || s_[e] == '/')) ++e;
      return e;
    }
    // White space: \s*[\r\n]+ ends after the run's last line break;
    // \s+(?!\S) takes a run at the end of the text whole and otherwise
    // leaves its last character to the next piece; else \s+.
    const std::size_t e = run_end(i, masks_.white);
    if (!settled(e)) return kNone;
    const std::size_t last_break = last_newline(i, e);
    if (last_break != kNone) return last_break + 1;
    if (e == n_) return e;
    return e - i >= 2 ? e - 1 : e;
  }

  // [U]*[W]+ or [U]+[W]* from k (an ASCII letter), then a contraction. On
  // ASCII no letter is both upper- and lower-like, so the two are one rule:
  // upper case, then lower case.
  std::size_t letters(std::size_t k) const noexcept {
    std::size_t e = k;
    if (cls(k) == kUpper) {
      e = run_end(k + 1, masks_.upper);
      if (!settled(e)) return kNone;
      if (e < n_ && cls(e) == kLower) e = run_end(e + 1, masks_.lower);
    } else {
      e = run_end(k + 1, masks_.lower);
    }
    if (!settled(e)) return kNone;
    return contraction(e);
  }

  // The position of the last line break in [from, to) (all in the block), or
  // kNone.
  std::size_t last_newline(std::size_t from, std::size_t to) const noexcept {
    const std::size_t lo = from - base_;
    std::size_t hi = to - base_;  // exclusive
    while (hi > lo) {
      const std::size_t w = (hi - 1) >> 6;
      std::uint64_t m = masks_.newline[w];
      const std::size_t top = hi - 64 * w;  // bits [0, top) of this word are in range
      if (top < 64) m &= (std::uint64_t{1} << top) - 1;
      if (lo > 64 * w) m &= ~std::uint64_t{0} << (lo - 64 * w);
      if (m != 0) return base_ + 64 * w + 63 - static_cast<std::size_t>(__builtin_clzll(m));
      hi = 64 * w;
    }
    return kNone;
  }

  // (?i:'s|'t|'re|'ve|'m|'ll|'d)? at e, as Scanner takes it.
  std::size_t contraction(std::size_t e) const noexcept {
    if (e + 1 >= n_ || s_[e] != '\'') return e;
    const unsigned c1 = s_[e + 1] | 0x20u;
    if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') return e + 2;
    if (e + 2 >= n_) return e;
    if (s_[e + 1] == 0xC5 && s_[e + 2] == 0xBF) return e + 3;
    const unsigned c2 = s_[e + 2] | 0x20u;
    if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) return e + 3;
    return e;
  }

  const unsigned char* s_;
  std::size_t n_;
  std::size_t readable_;
  Scanner general_;
  std::size_t base_ = ~std::size_t{0} - kBlockBytes;  // no block loaded: i - base_ is out of range
  std::size_t limit_ = 0;
  Masks masks_;
};

}  // namespace brindlecoast::service::tokenizer::split
