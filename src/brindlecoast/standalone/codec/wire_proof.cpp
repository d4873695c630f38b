#include "brindlecoast/standalone/codec/wire_proof.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/core/json_string.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::standalone::codec {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether one of the eight bytes at p is a quotation mark, a backslash or
// below 0x20.
// The lowest set bit, if any, is the high bit of the first such byte (a
// higher one may be a false hit after it).
inline std::uint64_t special_bits(std::uint64_t w) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  return (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHighs;
}
inline bool special_word(std::uint64_t w) noexcept { return special_bits(w) != 0; }

using core::json_string::kShortEscapes;

class Proof {
 public:
  Proof(std::string_view wire, std::string_view text) : wire_(wire), text_(text) {}

  bool run() {
    std::string_view format;
    std::string_view encoding;
    std::string_view instruction;
    if (!literal("{\"format\":") || !string(format) || format != TEXT_FORMAT) return false;
    if (!literal(",\"encoding\":") || !string(encoding) || !literal(",\"decode\":") || !string(instruction)) {
      return false;
    }
    bool read = false;
    if (encoding == "line_runs") {
      read = line_runs();
    } else if (encoding == "dictionary") {
      read = dictionary();
    } else if (encoding == "numeric_lines") {
      read = numeric_lines();
    } else if (encoding == "search_groups") {
      read = search_groups();
    }
    return read && literal("}") && pos_ == wire_.size() && at_ == text_.size();
  }

  // The string at wire_[from], compared with the text from `at` on.
  bool string_matches(std::size_t& from, std::size_t& at) noexcept {
    pos_ = from;
    at_ = at;
    if (!literal_text()) return false;
    from = pos_;
    at = at_;
    return true;
  }

 private:
  // The punctuation and member names of the form, given as literals (their
  // length known when compiled, so the comparison is inlined).
  template <std::size_t N>
  bool literal(const char (&expected)[N]) noexcept {
    constexpr std::size_t length = N - 1;
    if (wire_.size() - pos_ < length || std::memcmp(wire_.data() + pos_, expected, length) != 0) return false;
    pos_ += length;
    return true;
  }

  bool next_is(char c) const noexcept { return pos_ < wire_.size() && wire_[pos_] == c; }

  // The string at the cursor, as written between its quotes (escapes kept).
  // Refuses a raw control character and a malformed escape.
  bool string(std::string_view& raw) noexcept {
    if (!next_is('"')) return false;
    const std::size_t start = ++pos_;
    while (pos_ < wire_.size()) {
      // Eight bytes at a time while none of them is a quotation mark, a
      // backslash or a control character.
      while (wire_.size() - pos_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, wire_.data() + pos_, 8);
        if (special_word(w)) break;
        pos_ += 8;
      }
      if (pos_ >= wire_.size()) break;
      const auto c = static_cast<unsigned char>(wire_[pos_]);
      if (c == '"') {
        raw = wire_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= wire_.size()) return false;
      const char e = wire_[pos_ + 1];
      if (e == 'u') {
        if (pos_ + 6 > wire_.size()) return false;
        for (std::size_t k = 2; k < 6; ++k) {
          if (hex_value(wire_[pos_ + k]) < 0) return false;
        }
        pos_ += 6;
      } else if (kShortEscapes[static_cast<unsigned char>(e)] != 0) {
        pos_ += 2;
      } else {
        return false;
      }
    }
    return false;
  }

  // A non-negative integer within int64, as the decoder's indexes and counts
  // must be. The proof takes them up to 9223372036854775799 and leaves the
  // last eight of int64 to the full decoder, as it need not take every one.
  bool integer(std::uint64_t& value) noexcept {
    constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(INT64_MAX) / 10 * 10 - 1;
    const std::size_t start = pos_;
    value = 0;
    while (pos_ < wire_.size() && wire_[pos_] >= '0' && wire_[pos_] <= '9') {
      const std::optional<std::uint64_t> next = core::arith::append_digit(value, wire_[pos_] - '0', kLargest);
      if (!next) return false;
      value = *next;
      ++pos_;
    }
    if (pos_ == start) return false;
    return !(wire_[start] == '0' && pos_ - start > 1);  // no leading zero
  }

  // What a string's decoded bytes go to: compared with the text at the
  // compared position, or appended to a string kept for later comparisons.
  struct Compare {
    Proof& proof;
    std::size_t at;
    bool take(const char* bytes, std::size_t n) noexcept {
      if (proof.text_.size() - at < n || std::memcmp(proof.text_.data() + at, bytes, n) != 0) return false;
      at += n;
      return true;
    }
    bool byte(char c) noexcept {
      if (at >= proof.text_.size() || proof.text_[at] != c) return false;
      ++at;
      return true;
    }
#if defined(__SSE2__)
    // The first n (<= 16) of the sixteen bytes in `block`, as they lie in memory.
    bool first_of_block(__m128i block, const char* bytes, std::size_t n) noexcept {
      if (proof.text_.size() - at < 16) return take(bytes, n);
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(proof.text_.data() + at));
      const auto equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, block)));
      const unsigned wanted = n == 16 ? 0xFFFFu : (1u << n) - 1;
      if ((equal & wanted) != wanted) return false;
      at += n;
      return true;
    }
#endif
    // The first n (< 8) of the eight bytes in `word`, as they lie in memory.
    bool first_of_word(std::uint64_t word, const char* bytes, std::size_t n) noexcept {
      if (proof.text_.size() - at < 8) return take(bytes, n);
      std::uint64_t here;
      std::memcpy(&here, proof.text_.data() + at, 8);
      const std::uint64_t mask = n == 0 ? 0 : ~std::uint64_t{0} >> (64 - 8 * n);
      if (((here ^ word) & mask) != 0) return false;
      at += n;
      return true;
    }
  };
  struct Append {
    std::string& out;
    bool take(const char* bytes, std::size_t n) {
      out.append(bytes, n);
      return true;
    }
    bool byte(char c) {
      out.push_back(c);
      return true;
    }
    bool first_of_word(std::uint64_t, const char* bytes, std::size_t n) { return take(bytes, n); }
#if defined(__SSE2__)
    bool first_of_block(__m128i, const char* bytes, std::size_t n) { return take(bytes, n); }
#endif
  };

  // Reads the string whose opening quote is at wire_[p], handing its
  // decoded bytes to `sink` as it goes; on success p is past the closing
  // quote. Refuses what string() refuses and escaped surrogates (left to the
  // full decoder).
  template <class Sink>
  bool read_string(std::size_t& p, Sink& sink) {
    ++p;
    return read_string_rest(p, sink);
  }

  // read_string from `p` inside the string, past its opening quote.
  template <class Sink>
  bool read_string_rest(std::size_t& p, Sink& sink) {
    const char* const w = wire_.data();
    const std::size_t wn = wire_.size();
    for (;;) {
#if defined(__SSE2__)
      // Sixteen bytes at a time up to the first byte that needs a look.
      bool found = false;
      while (!found && wn - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + p));
        const unsigned hits = core::json_string::escape_mask<false>(v);
        found = hits != 0;
        const std::size_t plain = found ? static_cast<std::size_t>(std::countr_zero(hits)) : 16;
        if (!sink.first_of_block(v, w + p, plain)) return false;
        p += plain;
      }
      if (!found)
#endif
      // Eight bytes at a time up to the first byte that needs a look (the
      // lowest hit is a real one; little-endian words put the first byte
      // lowest).
      while (std::endian::native == std::endian::little && wn - p >= 8) {
        std::uint64_t x;
        std::memcpy(&x, w + p, 8);
        const std::uint64_t hits = special_bits(x);
        if (hits != 0) {
          const auto plain = static_cast<std::size_t>(std::countr_zero(hits) / 8);
          if (!sink.first_of_word(x, w + p, plain)) return false;
          p += plain;
          break;
        }
        if (!sink.take(w + p, 8)) return false;
        p += 8;
      }
      if (p >= wn) return false;
      const auto c = static_cast<unsigned char>(w[p]);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        if (!sink.byte(static_cast<char>(c))) return false;
        ++p;
        continue;
      }
      if (p + 1 >= wn) return false;
      char decoded[3];
      std::size_t length = 1;
      if (const char plain = kShortEscapes[static_cast<unsigned char>(w[p + 1])]; plain != 0) {
        decoded[0] = plain;
      } else if (w[p + 1] == 'u') {
        if (wn - p < 6) return false;
        unsigned cp = 0;
        for (std::size_t k = 2; k < 6; ++k) {
          const int digit = hex_value(w[p + k]);
          if (digit < 0) return false;
          cp = cp * 16 + static_cast<unsigned>(digit);
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        if (cp < 0x80) {
          decoded[0] = static_cast<char>(cp);
        } else if (cp < 0x800) {
          decoded[0] = static_cast<char>(0xC0 | (cp >> 6));
          decoded[1] = static_cast<char>(0x80 | (cp & 0x3F));
          length = 2;
        } else {
          decoded[0] = static_cast<char>(0xE0 | (cp >> 12));
          decoded[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          decoded[2] = static_cast<char>(0x80 | (cp & 0x3F));
          length = 3;
        }
        p += 4;
      } else {
        return false;
      }
      if (!(length == 1 ? sink.byte(decoded[0]) : sink.take(decoded, length))) return false;
      p += 2;
    }
  }

  // The string at the cursor, compared with the text.
  bool literal_text() noexcept {
    if (!next_is('"')) return false;
    std::size_t p = pos_ + 1;
    std::size_t at = at_;
#if defined(__SSE2__)
    // read_string's steps for a comparison, written out while sixteen bytes
    // of the wire and of the text are left: a block of each at a time, and
    // the one-letter escapes decoded where they are met. Anything else (the
    // last bytes, an escape by code point, a byte that refuses the string)
    // is left to read_string from where this stopped.
    const char* const w = wire_.data();
    const std::size_t wn = wire_.size();
    const char* const t = text_.data();
    const std::size_t tn = text_.size();
    while (wn - p >= 16 && tn - at >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + p));
      const unsigned hits = core::json_string::escape_mask<false>(v);
      const auto equal = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at)))));
      if (hits == 0) {
        if (equal != 0xFFFFu) return false;
        p += 16;
        at += 16;
        continue;
      }
      const auto plain = static_cast<unsigned>(std::countr_zero(hits));
      if ((~equal & ((1u << plain) - 1)) != 0) return false;
      p += plain;
      at += plain;
      if (w[p] == '"') {
        pos_ = p + 1;
        at_ = at;
        return true;
      }
      if (w[p] != '\\' || wn - p < 2) break;
      const char decoded = kShortEscapes[static_cast<unsigned char>(w[p + 1])];
      if (decoded == 0) break;
      if (t[at] != decoded) return false;  // at < tn: fewer than 16 bytes were taken
      p += 2;
      ++at;
      // A line's string mostly ends right after its escaped line end.
      if (p < wn && w[p] == '"') {
        pos_ = p + 1;
        at_ = at;
        return true;
      }
    }
#endif
    Compare sink{*this, at};
    if (!read_string_rest(p, sink)) return false;
    pos_ = p;
    at_ = sink.at;
    return true;
  }

  // The string at the cursor, decoded and appended to `out`.
  bool kept_text(std::string& out) {
    if (!next_is('"')) return false;
    Append sink{out};
    return read_string(pos_, sink);
  }

  bool match_bytes(std::string_view bytes) noexcept {
    if (text_.size() - at_ < bytes.size() || std::memcmp(text_.data() + at_, bytes.data(), bytes.size()) != 0) {
      return false;
    }
    at_ += bytes.size();
    return true;
  }

  bool comma() noexcept {
    if (!next_is(',')) return false;
    ++pos_;
    return true;
  }


  // "[" item ("," item)* "]" or "[]".
  template <class Item>
  bool list(Item item) {
    if (!literal("[")) return false;
    if (next_is(']')) {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!item()) return false;
      if (next_is(',')) {
        ++pos_;
        continue;
      }
      return literal("]");
    }
  }

  // A list of strings, decoded into one buffer: string k is
  // buffer[ends[k - 1] .. ends[k]) (from 0 for the first).
  bool strings(std::string& buffer, std::vector<std::size_t>& ends) {
    return list([&] {
      if (!kept_text(buffer)) return false;
      ends.push_back(buffer.size());
      return true;
    });
  }

  // Kept strings: entry k of `buffer` is buffer[from(ends, k) .. ends[k]).
  static std::string_view entry(const std::string& buffer, const std::vector<std::size_t>& ends, std::size_t k) {
    const std::size_t from = k == 0 ? 0 : ends[k - 1];
    return std::string_view(buffer).substr(from, ends[k] - from);
  }

  bool line_runs() {
    if (!literal(",\"runs\":")) return false;
    return list([&] {
      // The first copy of the piece is compared as it is read; the others
      // against the bytes it matched. A run of no copies is left to the
      // full decoder.
      const std::size_t from = at_;
      std::uint64_t count = 0;
      if (!literal("[") || !literal_text() || !comma() || !integer(count) || !literal("]") || count == 0) {
        return false;
      }
      const std::string_view piece = text_.substr(from, at_ - from);
      // A non-empty piece moves the compared position on each time, so a
      // count beyond the text fails after at most the text's length.
      if (piece.empty()) return true;
      for (std::uint64_t k = 1; k < count; ++k) {
        if (!match_bytes(piece)) return false;
      }
      return true;
    });
  }

  bool dictionary() {
    std::string buffer;
    std::vector<std::size_t> ends;
    if (!literal(",\"dictionary\":") || !strings(buffer, ends) || !literal(",\"parts\":")) return false;
    return list([&] {
      if (next_is('"')) return literal_text();
      std::uint64_t ref = 0;
      std::uint64_t repeat = 1;  // as the decoder takes a reference without a count
      if (!literal("{\"ref\":") || !integer(ref)) return false;
      if (next_is(',') && (!literal(",\"repeat\":") || !integer(repeat))) return false;
      if (!literal("}")) return false;
      if (ref >= ends.size()) return false;
      const std::string_view piece = entry(buffer, ends, ref);
      // A non-empty entry moves the compared position on each time, so a
      // count beyond the text fails after at most the text's length.
      if (piece.empty()) return true;
      for (std::uint64_t k = 0; k < repeat; ++k) {
        if (!match_bytes(piece)) return false;
      }
      return true;
    });
  }

  bool numeric_lines() {
    // Segment k is entry(buffer, ends, k); template t holds segments
    // starts[t] .. starts[t + 1].
    std::string buffer;
    std::vector<std::size_t> ends;
    std::vector<std::size_t> starts;
    if (!literal(",\"templates\":")) return false;
    const bool templates = list([&] {
      starts.push_back(ends.size());
      return strings(buffer, ends) && ends.size() > starts.back();
    });
    if (!templates) return false;
    starts.push_back(ends.size());
    if (!literal(",\"lines\":")) return false;
    return list([&] {
      if (next_is('"')) return literal_text();
      std::uint64_t position = 0;
      if (!literal("[") || !integer(position) || position + 1 >= starts.size()) return false;
      const std::size_t first = starts[position];
      const std::size_t last = starts[position + 1];
      if (!match_bytes(entry(buffer, ends, first))) return false;
      for (std::size_t k = first + 1; k < last; ++k) {
        if (!comma() || !literal_text() || !match_bytes(entry(buffer, ends, k))) return false;
      }
      return literal("]");
    });
  }

  bool search_groups() {
    if (!literal(",\"entries\":")) return false;
    std::string path;
    return list([&] {
      if (next_is('"')) return literal_text();
      path.clear();
      if (!literal("[") || !kept_text(path) || !comma()) return false;
      path.push_back(':');
      const bool rests = list([&] { return match_bytes(path) && literal_text(); });
      return rests && literal("]");
    });
  }

  std::string_view wire_;
  std::string_view text_;
  std::size_t pos_ = 0;  // read position in the wire text
  std::size_t at_ = 0;   // compared position in the text
};

}  // namespace

bool wire_decodes_to(std::string_view wire, std::string_view text) { return Proof(wire, text).run(); }

bool wire_string_matches(std::string_view wire, std::size_t& from, std::string_view text, std::size_t& at) {
  return Proof(wire, text).string_matches(from, at);
}

}  // namespace brindlecoast::standalone::codec
