#pragma once
// A string's JSON form written through a raw pointer, for writers that keep a
// buffer of their own (core's writers and the codec's envelope writer): one
// loop, so every writer escapes alike.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brindlecoast::core::json_string {

inline constexpr char kHex[] = "0123456789abcdef";

// How an ASCII byte is written inside a JSON string when it must be escaped:
// the two-character forms where JSON has one, else \u00XX. Eight bytes, so
// one entry is copied with a single move (only `size` of them count).
struct Escape {
  char text[7];
  std::uint8_t size;  // 0: written as itself
};

inline constexpr std::array<Escape, 128> kEscapes = [] {
  std::array<Escape, 128> table{};
  const auto unicode = [&table](unsigned c) {
    table[c] = Escape{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF], 0}, 6};
  };
  for (unsigned c = 0; c < 0x20; ++c) unicode(c);
  unicode(0x7F);  // escaped only in ASCII output
  const auto short_form = [&table](unsigned c, char letter) { table[c] = Escape{{'\\', letter, 0, 0, 0, 0, 0}, 2}; };
  short_form('"', '"');
  short_form('\\', '\\');
  short_form('\b', 'b');
  short_form('\t', 't');
  short_form('\n', 'n');
  short_form('\f', 'f');
  short_form('\r', 'r');
  return table;
}();

// What a reader takes each one-letter escape for (n: a line feed, ...); zero
// for every other letter.
inline constexpr std::array<char, 256> kShortEscapes = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

inline char* put_u_escape(char* d, unsigned unit) noexcept {
  d[0] = '\\';
  d[1] = 'u';
  d[2] = kHex[(unit >> 12) & 0xF];
  d[3] = kHex[(unit >> 8) & 0xF];
  d[4] = kHex[(unit >> 4) & 0xF];
  d[5] = kHex[unit & 0xF];
  return d + 6;
}

#if defined(__SSE2__)
// Bit i set when byte i of `v` must be escaped: a quotation mark, a backslash,
// a byte below 0x20 and, for ASCII output, U+007F and every byte from 0x80.
template <bool Ascii>
inline unsigned escape_mask(__m128i v) noexcept {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);  // v <= 0x1F
  const __m128i marks =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  int mask = _mm_movemask_epi8(_mm_or_si128(control, marks));
  if constexpr (Ascii) mask |= _mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
  return static_cast<unsigned>(mask);
}
#endif

#if defined(__SSE2__)
// The `left` bytes at `p` (1 to 15) in the low bytes of a block, the others
// zero: two fixed-size loads that may overlap and never read past p + left,
// put in place by shifts (bytes are little-endian wherever SSE2 is).
inline __m128i load_partial(const unsigned char* p, std::size_t left) noexcept {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  if (left >= 8) {
    std::memcpy(&lo, p, 8);
    if (left > 8) {
      std::memcpy(&hi, p + left - 8, 8);
      hi >>= 8 * (16 - left);  // keeps the bytes from p + 8 on
    }
  } else if (left >= 4) {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + left - 4, 4);
    lo = first | (std::uint64_t{last} >> (8 * (8 - left)) << 32);
  } else {
    lo = std::uint64_t{p[0]} | std::uint64_t{p[left / 2]} << (8 * (left / 2)) |
         std::uint64_t{p[left - 1]} << (8 * (left - 1));
  }
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}
#endif

// One step writes less than 32 bytes (a block of sixteen bytes, of which up
// to fifteen are kept, then one escape of at most twelve).
inline constexpr std::size_t kStepRoom = 32;

// Writes the string's JSON form at `d` and returns the end: quoted, with '"',
// '\\' and bytes below 0x20 escaped (the short forms where JSON has one, else
// \u00XX) and, for ASCII output, U+007F and every non-ASCII character as
// \uXXXX (a surrogate pair past U+FFFF). Without `Ascii` other bytes are
// copied as they are. `room(d)` is asked before every step and returns where
// to go on writing, with at least kStepRoom bytes free there (a writer that
// flushes its buffer returns the buffer's start).
template <bool Ascii, class Room>
char* put_string(char* d, std::string_view s, Room&& room) {
  d = room(d);
  *d++ = '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
#if defined(__SSE2__)
  // A whole block of sixteen bytes starts before this (none does in a text
  // shorter than a block).
  const unsigned char* const blocks_end = s.size() >= 16 ? end - 15 : p;
#endif
  for (;;) {
    d = room(d);
#if defined(__SSE2__)
    // Plain bytes sixteen at a time: the block is stored whole and the
    // pointers move up to the first byte that must be escaped.
    if (p < blocks_end) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
      const unsigned mask = escape_mask<Ascii>(v);
      if (mask == 0) {
        p += 16;
        d += 16;
        continue;
      }
      const auto plain = static_cast<std::size_t>(std::countr_zero(mask));
      p += plain;
      d += plain;
    } else {
      // The last bytes, in a block padded with zero bytes, which count as
      // bytes to escape: the pointers stop at the end at the latest.
      const auto left = static_cast<std::size_t>(end - p);
      if (left == 0) break;
      const __m128i v = load_partial(p, left);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
      const auto plain = static_cast<std::size_t>(std::countr_zero(escape_mask<Ascii>(v)));
      p += plain;
      d += plain;
      if (p == end) break;
    }
#else
    if (p == end) break;
    if (!(*p < 0x20 || *p == '"' || *p == '\\' || (Ascii && *p >= 0x7F))) {
      *d++ = static_cast<char>(*p++);
      continue;
    }
#endif
    // *p must be escaped. Without `Ascii` that is a byte below 0x80.
    const unsigned c = *p;
    if constexpr (Ascii) {
      if (c >= 0x80) {
        // Texts are well-formed by contract; a malformed one built from raw
        // bytes is refused here rather than read past its end.
        const std::size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        bool valid = c >= 0xC2 && c <= 0xF4 && static_cast<std::size_t>(end - p) >= len;
        for (std::size_t i = 1; valid && i < len; ++i) valid = (p[i] & 0xC0) == 0x80;
        if (!valid) throw InvalidValue("text is not valid UTF-8");
        std::size_t pos = static_cast<std::size_t>(reinterpret_cast<const char*>(p) - s.data());
        const char32_t cp = text::next(s, pos);
        p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
        if (cp >= 0x10000) {
          const char32_t u = cp - 0x10000;
          d = put_u_escape(d, 0xD800 + static_cast<unsigned>(u >> 10));
          d = put_u_escape(d, 0xDC00 + static_cast<unsigned>(u & 0x3FF));
        } else {
          d = put_u_escape(d, static_cast<unsigned>(cp));
        }
        continue;
      }
    }
    std::memcpy(d, &kEscapes[c], sizeof(Escape));
    d += kEscapes[c].size;
    ++p;
  }
  d = room(d);
  *d++ = '"';
  return d;
}

}  // namespace brindlecoast::core::json_string
