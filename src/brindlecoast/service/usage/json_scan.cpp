#include "brindlecoast/service/usage/json_scan.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "brindlecoast/core/text.hpp"

namespace brindlecoast::service::usage::json_scan {

namespace detail {

namespace {

constexpr int kMaxDepth = 64;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero when one of the eight bytes is a quotation mark, a backslash or
// below U+0020; its lowest set bit marks the first such byte.
std::uint64_t string_specials(std::uint64_t w) noexcept {
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t hq = (q - kOnes) & ~q;
  const std::uint64_t hb = (b - kOnes) & ~b;
  const std::uint64_t hc = (w - kOnes * 0x20) & ~w;
  return (hq | hb | hc) & kHighs;
}

// At the opening quotation mark; the end of the string, or nullptr. Escapes
// are those every reader agrees on; `escaped` tells whether there was one.
const char* skip_string(const char* p, const char* end, bool* escaped) noexcept {
  ++p;
  for (;;) {
    if constexpr (std::endian::native == std::endian::little) {
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t hits = string_specials(w);
        if (hits != 0) {
          p += std::countr_zero(hits) / 8;
          break;
        }
        p += 8;
      }
    }
    while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    if (p == end || static_cast<unsigned char>(*p) < 0x20) return nullptr;
    if (*p == '"') return p + 1;
    if (escaped != nullptr) *escaped = true;
    if (end - p < 2) return nullptr;
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p += 2;
        break;
      case 'u':
        if (end - p < 6 || !is_hex(p[2]) || !is_hex(p[3]) || !is_hex(p[4]) || !is_hex(p[5])) return nullptr;
        p += 6;
        break;
      default:
        return nullptr;
    }
  }
}

// An integer part of at most 18 digits (the reader keeps longer ones as big
// integers, which no count of the observer is), an optional fraction and
// exponent.
const char* skip_number(const char* p, const char* end) noexcept {
  if (*p == '-') ++p;
  if (p == end || !is_digit(*p)) return nullptr;  // "-Infinity" among them
  const char* digits = p;
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && is_digit(*p)) ++p;
  }
  if (p - digits > 18) return nullptr;
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    while (p != end && is_digit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    while (p != end && is_digit(*p)) ++p;
  }
  return p;
}

const char* skip_word(const char* p, const char* end, std::string_view word) noexcept {
  if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
    return nullptr;
  }
  return p + word.size();
}

// At '{': the end of the object, with the wanted members of this level
// recorded when `keys` is not empty.
const char* skip_object(const char* p, const char* end, int depth, std::span<const std::string_view> keys,
                        std::span<std::string_view> found) noexcept {
  p = skip_ws(p + 1, end);
  if (p != end && *p == '}') return p + 1;
  for (;;) {
    if (p == end || *p != '"') return nullptr;
    bool escaped = false;
    const char* key_end = skip_string(p, end, &escaped);
    if (key_end == nullptr) return nullptr;
    // A key spelled with escapes could be any of the wanted ones.
    if (escaped && !keys.empty()) return nullptr;
    const std::string_view key(p + 1, static_cast<std::size_t>(key_end - p - 2));
    p = skip_ws(key_end, end);
    if (p == end || *p != ':') return nullptr;
    p = skip_ws(p + 1, end);
    const char* value_end = skip_value(p, end, depth + 1);
    if (value_end == nullptr) return nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (key == keys[i]) found[i] = std::string_view(p, static_cast<std::size_t>(value_end - p));
    }
    p = skip_ws(value_end, end);
    if (p == end) return nullptr;
    if (*p == '}') return p + 1;
    if (*p != ',') return nullptr;
    p = skip_ws(p + 1, end);
  }
}

}  // namespace

const char* skip_ws(const char* p, const char* end) noexcept {
  while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

const char* skip_value(const char* p, const char* end, int depth) noexcept {
  if (p == end || depth > kMaxDepth) return nullptr;
  switch (*p) {
    case '{':
      return skip_object(p, end, depth, {}, {});
    case '[': {
      p = skip_ws(p + 1, end);
      if (p != end && *p == ']') return p + 1;
      for (;;) {
        p = skip_value(p, end, depth + 1);
        if (p == nullptr) return nullptr;
        p = skip_ws(p, end);
        if (p == end) return nullptr;
        if (*p == ']') return p + 1;
        if (*p != ',') return nullptr;
        p = skip_ws(p + 1, end);
      }
    }
    case '"':
      return skip_string(p, end, nullptr);
    case 't':
      return skip_word(p, end, "true");
    case 'f':
      return skip_word(p, end, "false");
    case 'n':
      return skip_word(p, end, "null");
    default:
      return skip_number(p, end);  // NaN and Infinity among the unsure
  }
}

}  // namespace detail

Outcome object_members(std::string_view text, std::span<const std::string_view> keys,
                       std::span<std::string_view> found) {
  for (std::string_view& f : found) f = {};
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Zero bytes near the start or a byte-order mark select another encoding;
  // every such lead byte is unsure.
  if ((n >= 1 && (b[0] == 0 || b[0] >= 0xEF)) || (n >= 2 && b[1] == 0)) return Outcome::Unsure;
  const char* end = text.data() + n;
  const char* p = detail::skip_ws(text.data(), end);
  if (!core::text::is_valid(text)) return Outcome::Unsure;
  if (p == end || *p != '{') return Outcome::NotObject;
  p = detail::skip_object(p, end, 1, keys, found);
  if (p == nullptr || detail::skip_ws(p, end) != end) return Outcome::Unsure;
  return Outcome::Object;
}

bool members(std::string_view object, std::span<const std::string_view> keys, std::span<std::string_view> found) {
  for (std::string_view& f : found) f = {};
  const char* end = object.data() + object.size();
  const char* p = detail::skip_ws(object.data(), end);
  if (p == end || *p != '{') return false;
  p = detail::skip_object(p, end, 1, keys, found);
  return p != nullptr && detail::skip_ws(p, end) == end;
}

}  // namespace brindlecoast::service::usage::json_scan
