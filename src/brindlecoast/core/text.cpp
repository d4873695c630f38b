#include "brindlecoast/core/text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "brindlecoast/core/errors.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brindlecoast::core::text {
namespace {

inline bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Length of the well-formed sequence at `p` (generalized UTF-8 when
// `surrogates`, strict UTF-8 otherwise), or 0 when none starts there.
std::size_t sequence_length(const unsigned char* p, std::size_t avail, bool surrogates) noexcept {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && is_continuation(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3 || !is_continuation(p[1]) || !is_continuation(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;                 // overlong
    if (c == 0xED && p[1] >= 0xA0 && !surrogates) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (avail < 4 || !is_continuation(p[1]) || !is_continuation(p[2]) || !is_continuation(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool ascii_word(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return (w & 0x8080808080808080ULL) == 0;
}

// How a byte leads a UTF-8 sequence: the continuation bytes it needs (0 for
// a byte that cannot lead one) and the range its first continuation byte
// must fall in (narrowed so that no overlong form or surrogate passes).
struct LeadRule {
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

LeadRule lead_rule(unsigned char lead) {
  LeadRule rule;
  if (lead >= 0xC2 && lead <= 0xDF) rule.need = 1;
  else if (lead >= 0xE0 && lead <= 0xEF) rule.need = 2;
  else if (lead >= 0xF0 && lead <= 0xF4) rule.need = 3;
  if (lead == 0xE0) rule.low = 0xA0;
  if (lead == 0xED) rule.high = 0x9F;
  if (lead == 0xF0) rule.low = 0x90;
  if (lead == 0xF4) rule.high = 0x8F;
  return rule;
}

// The length (at least 1) of the maximal subpart of the ill-formed sequence
// at `p`: its lead byte and the continuation bytes still valid for it.
std::size_t maximal_subpart(const unsigned char* p, std::size_t n) {
  const LeadRule rule = lead_rule(p[0]);
  std::size_t i = 1;
  for (std::size_t k = 0; k < rule.need && i < n; ++k, ++i) {
    const unsigned char b = p[i];
    if (k == 0 ? (b < rule.low || b > rule.high) : !is_continuation(b)) break;
  }
  return i;
}

}  // namespace

bool is_ascii(std::string_view s) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    if (!ascii_word(s.data() + i)) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// Aligned so that its loop never straddles a fetch boundary: where the
// linker happens to place it otherwise moves its speed by a third.
[[gnu::aligned(64)]] bool is_valid(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n && ascii_word(s.data() + i)) {
      i += 8;
      continue;
    }
    const std::size_t len = sequence_length(p + i, n - i, true);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t length(std::string_view s) noexcept {
  // Every byte but a continuation byte (10xxxxxx) starts a code point; the
  // continuation bytes are counted.
  const char* p = s.data();
  std::size_t n = s.size();
  std::size_t continuation = 0;
#if defined(__SSE2__)
  // As signed bytes the continuation bytes 0x80..0xBF are exactly those
  // below -64. Each byte lane tallies up to 255 blocks before the lanes are
  // summed.
  const __m128i below = _mm_set1_epi8(-64);
  while (n >= 16) {
    std::size_t blocks = std::min<std::size_t>(n / 16, 255);
    n -= blocks * 16;
    __m128i tally = _mm_setzero_si128();
    for (; blocks > 0; --blocks, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      tally = _mm_sub_epi8(tally, _mm_cmplt_epi8(v, below));
    }
    const __m128i sums = _mm_sad_epu8(tally, _mm_setzero_si128());
    continuation += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
                    static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  // Eight bytes: bit 7 set and bit 6 clear, summed by one multiplication.
  constexpr std::uint64_t kLows = 0x0101010101010101ULL;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    continuation += static_cast<std::size_t>(((((w & ~(w << 1)) >> 7) & kLows) * kLows) >> 56);
  }
  for (; n > 0; --n, ++p) continuation += is_continuation(static_cast<unsigned char>(*p)) ? 1 : 0;
  return s.size() - continuation;
}

namespace detail {

void truncated() { throw InvalidValue("truncated UTF-8 text"); }

// Past the ASCII case of next().
char32_t next_multibyte(std::string_view s, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const unsigned char c = p[0];
  // The lead byte's length must fit in what is left; a continuation byte or
  // an impossible lead byte cannot start a code point.
  const std::size_t need = c < 0xC0 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 0;
  if (need == 0 || need > s.size() - pos) truncated();
  if (c < 0xE0) {
    pos += 2;
    return (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c < 0xF0) {
    pos += 3;
    return (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  pos += 4;
  return (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
         (p[3] & 0x3F);
}

}  // namespace detail

char32_t prev(std::string_view s, std::size_t& pos) {
  if (pos == 0 || pos > s.size()) detail::truncated();
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
  pos = start;
  return next(s, start);
}

bool has_surrogate(std::string_view s) noexcept {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const void* hit = std::memchr(p, 0xED, static_cast<std::size_t>(end - p));
    if (hit == nullptr) return false;
    p = static_cast<const char*>(hit);
    if (p + 1 < end && static_cast<unsigned char>(p[1]) >= 0xA0) return true;
    ++p;
  }
  return false;
}

std::size_t common_prefix(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t k = 0;
  while (k < n && a[k] == b[k]) ++k;
  while (k > 0 && k < a.size() && is_continuation(static_cast<unsigned char>(a[k]))) --k;
  return k;
}

char* put(char* out, char32_t cp) noexcept {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  char buf[4];
  out.append(buf, static_cast<std::size_t>(put(buf, cp) - buf));
}

std::size_t byte_offset(std::string_view s, std::size_t index) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  // ASCII fast path: while the next eight bytes are ASCII and we need at
  // least eight more code points, skip them at once.
  while (index > 0 && i < n) {
    if (index >= 8 && i + 8 <= n && ascii_word(s.data() + i)) {
      i += 8;
      index -= 8;
      continue;
    }
    ++i;
    while (i < n && is_continuation(static_cast<unsigned char>(s[i]))) ++i;
    --index;
  }
  return i;
}

std::string_view slice(std::string_view s, std::size_t begin, std::size_t end) noexcept {
  if (end <= begin) return s.substr(byte_offset(s, begin), 0);
  const std::size_t b = byte_offset(s, begin);
  const std::size_t e = b + byte_offset(s.substr(b), end - begin);
  return s.substr(b, e - b);
}

std::u32string to_code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) out.push_back(next(s, pos));
  return out;
}

std::string from_code_points(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (const char32_t cp : cps) append(out, cp);
  return out;
}

std::string to_utf8(std::string_view s) {
  // Surrogates are the only difference; most texts have none.
  if (s.find('\xED') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t cp = next(s, pos);
    if (!is_surrogate(cp)) {
      out.append(s.data() + start, pos - start);
      continue;
    }
    if (is_high_surrogate(cp) && pos < s.size()) {
      std::size_t after = pos;
      const char32_t low = next(s, after);
      if (is_low_surrogate(low)) {
        append(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        pos = after;
        continue;
      }
    }
    append(out, kReplacement);
  }
  return out;
}

std::optional<std::string> decode_utf8(std::string_view bytes, bool allow_surrogates) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    if (i + 8 <= n && ascii_word(bytes.data() + i)) {
      i += 8;
      continue;
    }
    const std::size_t len = sequence_length(p + i, n - i, allow_surrogates);
    if (len == 0) return std::nullopt;
    i += len;
  }
  return std::string(bytes);
}

std::string decode_utf8_replace(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::size_t len = sequence_length(p + i, n - i, false);
    if (len != 0) {
      out.append(bytes.data() + i, len);
      i += len;
      continue;
    }
    i += maximal_subpart(p + i, n - i);
    append(out, kReplacement);
  }
  return out;
}

std::string decode_utf8_strict(std::string_view bytes) {
  check_utf8_strict(bytes);
  return std::string(bytes);
}

void check_utf8_strict(std::string_view bytes) {
  {
    const auto* q = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    bool valid = true;
    while (i < n) {
      if (i + 8 <= n && ascii_word(bytes.data() + i)) {
        i += 8;
        continue;
      }
      const std::size_t len = sequence_length(q + i, n - i, false);
      if (len == 0) {
        valid = false;
        break;
      }
      i += len;
    }
    if (valid) return;
  }
  // Find the first bad sequence and describe it as Python's decoder does.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t len = sequence_length(p + i, n - i, false);
    if (len == 0) break;
    i += len;
  }
  const unsigned char c = p[i];
  const std::size_t span = maximal_subpart(p + i, n - i);
  const char* reason = lead_rule(c).need == 0 ? "invalid start byte"
                       : i + span == n        ? "unexpected end of data"
                                              : "invalid continuation byte";
  char buf[128];
  if (span == 1) {
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", c, i, reason);
  } else {
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", i, i + span - 1,
                  reason);
  }
  throw DecodeError(buf);
}

std::string decode_utf8_surrogateescape(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = sequence_length(p + i, bytes.size() - i, false);
    if (len == 0) {
      append(out, 0xDC00 + p[i]);
      ++i;
    } else {
      out.append(bytes.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace brindlecoast::core::text
