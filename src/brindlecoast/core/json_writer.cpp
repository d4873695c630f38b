// The JSON writers: the canonical wire form and the general writer with
// Python json.dumps options, and the shortest round-trip form of doubles.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <array>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/json_internal.hpp"
#include "brindlecoast/core/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brindlecoast::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// How an ASCII byte is written inside a JSON string when it must be escaped:
// the two-character forms where JSON has one, else \u00XX. Eight bytes, so
// one entry is copied with a single move (only `size` of them count).
struct Escape {
  char text[7];
  std::uint8_t size;  // 0: written as itself
};

constexpr std::array<Escape, 128> make_escapes() {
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
}

constexpr std::array<Escape, 128> kEscapes = make_escapes();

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

// The string's JSON form: quoted, with '"', '\\' and bytes below 0x20
// escaped (the short forms where JSON has one, else \u00XX) and, for ASCII
// output, U+007F and every non-ASCII character as \uXXXX (a surrogate pair
// past U+FFFF). Without `ascii` other bytes are copied as they are.
//
// The output goes through a pointer into a small buffer that is appended to
// `out` whenever it fills, so an escape costs a table copy instead of two
// appends. One step writes less than 32 bytes (a block of sixteen bytes, of
// which up to fifteen are kept, then one escape of at most twelve), and the
// buffer keeps that much room past the point where it is flushed.
template <bool Ascii>
void write_string_as(std::string& out, std::string_view s) {
  constexpr std::size_t kFlushAt = 2048;
  char buf[kFlushAt + 32];
  char* const flush_at = buf + kFlushAt;
  char* d = buf;
  *d++ = '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
#if defined(__SSE2__)
  // A whole block of sixteen bytes starts before this (none does in a text
  // shorter than a block).
  const unsigned char* const blocks_end = s.size() >= 16 ? end - 15 : p;
#endif
  for (;;) {
    if (d >= flush_at) {
      out.append(buf, static_cast<std::size_t>(d - buf));
      d = buf;
    }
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
      alignas(16) unsigned char tail[16] = {};
      std::memcpy(tail, p, left);
      const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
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
  *d++ = '"';
  out.append(buf, static_cast<std::size_t>(d - buf));
}

void write_string(std::string& out, std::string_view s, bool ascii) {
  if (ascii) {
    write_string_as<true>(out, s);
  } else {
    write_string_as<false>(out, s);
  }
}

void write_int(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_lexeme(std::string& out, const JsonNumber& n) {
  if (!json_internal::is_number_lexeme(n.text)) throw InvalidValue("invalid JSON numeric lexeme");
  out.append(n.text);
}

[[noreturn]] void throw_nonfinite(double d) {
  throw InvalidValue(std::string("Out of range float values are not JSON compliant: ") +
                     (std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf"));
}

void append_double(std::string& out, double d) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // Shortest round-trip digits as "[-]d[.ddd]e[+-]xx"; lay them out as format_double documents.
  const char* p = buf;
  const char* const end = r.ptr;
  if (*p == '-') out.push_back(*p++);
  char digits[20];
  std::size_t n = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  ++p;
  int exponent = 0;
  for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  if (exp_negative) exponent = -exponent;

  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      const auto int_digits = static_cast<std::size_t>(exponent) + 1;
      if (n <= int_digits) {
        out.append(digits, n);
        out.append(int_digits - n, '0');
        out.append(".0", 2);
      } else {
        out.append(digits, int_digits);
        out.push_back('.');
        out.append(digits + int_digits, n - int_digits);
      }
    } else {
      out.append("0.", 2);
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out.push_back('e');
  out.push_back(exp_negative ? '-' : '+');
  const int magnitude = exp_negative ? -exponent : exponent;
  if (magnitude < 10) out.push_back('0');
  write_int(out, magnitude);
}

[[noreturn]] void too_deep() {
  throw RecursionExhausted("JSON nesting deeper than " + std::to_string(kMaxJsonDepth));
}

// The wire form: recursion is bounded by kMaxJsonDepth.
void write_wire(std::string& out, const Json& v, std::size_t depth) {
  switch (v.kind()) {
    case Json::Kind::Null:
      out.append("null", 4);
      return;
    case Json::Kind::Bool:
      if (v.as_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Json::Kind::Int:
      write_int(out, v.as_int());
      return;
    case Json::Kind::BigInt:
      out.append(v.as_bigint().decimal());
      return;
    case Json::Kind::Number:
      write_lexeme(out, v.as_json_number());
      return;
    case Json::Kind::Double: {
      const double d = v.as_double();
      if (!std::isfinite(d)) throw_nonfinite(d);
      append_double(out, d);
      return;
    }
    case Json::Kind::String:
      write_string(out, v.as_string(), false);
      return;
    case Json::Kind::Array: {
      if (depth >= kMaxJsonDepth) too_deep();
      out.push_back('[');
      bool first = true;
      for (const Json& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_wire(out, e, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Json::Kind::Object: {
      if (depth >= kMaxJsonDepth) too_deep();
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key, false);
        out.push_back(':');
        write_wire(out, value, depth + 1);
      }
      out.push_back('}');
      return;
    }
  }
}

class GeneralWriter {
 public:
  GeneralWriter(std::string& out, const DumpOptions& options) : out_(out), o_(options) {}

  void write(const Json& v, std::size_t depth) {
    switch (v.kind()) {
      case Json::Kind::Double: {
        const double d = v.as_double();
        if (std::isfinite(d)) {
          append_double(out_, d);
        } else if (!o_.allow_nan) {
          throw_nonfinite(d);
        } else {
          out_.append(std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity");
        }
        return;
      }
      case Json::Kind::String:
        write_string(out_, v.as_string(), o_.ensure_ascii);
        return;
      case Json::Kind::Array: {
        const JsonArray& items = v.as_array();
        if (depth >= kMaxJsonDepth) too_deep();
        if (items.empty()) {
          out_.append("[]", 2);
          return;
        }
        out_.push_back('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i != 0) out_.append(o_.item_separator);
          newline(depth + 1);
          write(items[i], depth + 1);
        }
        newline(depth);
        out_.push_back(']');
        return;
      }
      case Json::Kind::Object: {
        const JsonObject& members = v.as_object();
        if (depth >= kMaxJsonDepth) too_deep();
        if (members.empty()) {
          out_.append("{}", 2);
          return;
        }
        out_.push_back('{');
        if (o_.sort_keys) {
          std::vector<const JsonObject::value_type*> sorted;
          sorted.reserve(members.size());
          for (const auto& m : members) sorted.push_back(&m);
          // Byte order of (generalized) UTF-8 is code point order.
          std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
          for (std::size_t i = 0; i < sorted.size(); ++i) member(*sorted[i], i == 0, depth);
        } else {
          std::size_t i = 0;
          for (const auto& m : members) member(m, i++ == 0, depth);
        }
        newline(depth);
        out_.push_back('}');
        return;
      }
      default:
        write_wire(out_, v, depth);
        return;
    }
  }

 private:
  void member(const JsonObject::value_type& m, bool first, std::size_t depth) {
    if (!first) out_.append(o_.item_separator);
    newline(depth + 1);
    write_string(out_, m.first, o_.ensure_ascii);
    out_.append(o_.key_separator);
    write(m.second, depth + 1);
  }

  void newline(std::size_t level) {
    if (o_.indent < 0) return;
    out_.push_back('\n');
    out_.append(level * static_cast<std::size_t>(o_.indent), ' ');
  }

  std::string& out_;
  const DumpOptions& o_;
};

}  // namespace

void dumps_to(std::string& out, const Json& value) { write_wire(out, value, 0); }

void dumps_string_to(std::string& out, std::string_view text) { write_string(out, text, false); }

std::string dumps(const Json& value) {
  std::string out;
  write_wire(out, value, 0);
  return out;
}

std::string dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  GeneralWriter(out, options).write(value, 0);
  return out;
}

std::string format_double(double d) {
  if (!std::isfinite(d)) throw_nonfinite(d);
  std::string out;
  append_double(out, d);
  return out;
}

}  // namespace brindlecoast::core
