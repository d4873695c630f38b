#include "brindlecoast/standalone/codec/wire_proof.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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
inline bool special_word(std::uint64_t w) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  return (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHighs;
}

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
    if (encoding == "dictionary") {
      read = dictionary();
    } else if (encoding == "numeric_lines") {
      read = numeric_lines();
    } else if (encoding == "search_groups") {
      read = search_groups();
    }
    return read && literal("}") && pos_ == wire_.size() && at_ == text_.size();
  }

 private:
  bool literal(std::string_view expected) noexcept {
    if (wire_.compare(pos_, expected.size(), expected) != 0) return false;
    pos_ += expected.size();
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
      } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
        pos_ += 2;
      } else {
        return false;
      }
    }
    return false;
  }

  // A non-negative integer within int64, as the decoder's indexes and counts
  // must be.
  bool integer(std::uint64_t& value) noexcept {
    const std::size_t start = pos_;
    value = 0;
    while (pos_ < wire_.size() && wire_[pos_] >= '0' && wire_[pos_] <= '9') {
      if (value > (static_cast<std::uint64_t>(INT64_MAX) - 9) / 10) return false;
      value = value * 10 + static_cast<std::uint64_t>(wire_[pos_] - '0');
      ++pos_;
    }
    if (pos_ == start) return false;
    return !(wire_[start] == '0' && pos_ - start > 1);  // no leading zero
  }

  // Reads the string whose opening quote is at wire_[p], comparing its
  // decoded characters with the text at the compared position as it goes;
  // on success p is past the closing quote and the compared position past
  // the string's text. Refuses what string() refuses and lone surrogate
  // escapes (left to the full decoder).
  bool compare_string(std::size_t& p) noexcept {
    const char* const w = wire_.data();
    const std::size_t wn = wire_.size();
    const char* const t = text_.data();
    const std::size_t tn = text_.size();
    std::size_t a = at_;
    ++p;
    for (;;) {
      // Eight bytes at a time while they need no decoding.
      while (wn - p >= 8 && tn - a >= 8) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, w + p, 8);
        if (special_word(x)) break;
        std::memcpy(&y, t + a, 8);
        if (x != y) return false;
        p += 8;
        a += 8;
      }
      if (p >= wn) return false;
      const auto c = static_cast<unsigned char>(w[p]);
      if (c == '"') {
        ++p;
        at_ = a;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        if (a >= tn || static_cast<unsigned char>(t[a]) != c) return false;
        ++p;
        ++a;
        continue;
      }
      if (p + 1 >= wn) return false;
      char decoded[3];
      std::size_t length = 1;
      switch (w[p + 1]) {
        case '"':
        case '\\':
        case '/':
          decoded[0] = w[p + 1];
          break;
        case 'b':
          decoded[0] = '\b';
          break;
        case 'f':
          decoded[0] = '\f';
          break;
        case 'n':
          decoded[0] = '\n';
          break;
        case 'r':
          decoded[0] = '\r';
          break;
        case 't':
          decoded[0] = '\t';
          break;
        case 'u': {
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
          break;
        }
        default:
          return false;
      }
      if (tn - a < length || std::memcmp(t + a, decoded, length) != 0) return false;
      p += 2;
      a += length;
    }
  }

  // Compares a string kept by its quote's position (see strings()).
  bool match(std::size_t quote) noexcept { return compare_string(quote); }

  bool match_bytes(std::string_view bytes) noexcept {
    if (text_.size() - at_ < bytes.size() || std::memcmp(text_.data() + at_, bytes.data(), bytes.size()) != 0) {
      return false;
    }
    at_ += bytes.size();
    return true;
  }

  // A string read and compared at once.
  bool literal_text() noexcept { return next_is('"') && compare_string(pos_); }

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

  // A list of strings kept by the positions of their opening quotes, for
  // entries that are compared later (and whether each is empty).
  bool strings(std::vector<std::size_t>& out) {
    return list([&] {
      out.push_back(pos_);
      std::string_view raw;
      return string(raw);
    });
  }

  bool empty_at(std::size_t quote) const noexcept { return wire_[quote + 1] == '"'; }

  bool dictionary() {
    std::vector<std::size_t> entries;
    if (!literal(",\"dictionary\":") || !strings(entries) || !literal(",\"parts\":")) return false;
    return list([&] {
      if (next_is('"')) return literal_text();
      std::uint64_t ref = 0;
      std::uint64_t repeat = 0;
      if (!literal("{\"ref\":") || !integer(ref) || !literal(",\"repeat\":") || !integer(repeat) || !literal("}")) {
        return false;
      }
      if (ref >= entries.size()) return false;
      const std::size_t entry = entries[ref];
      // A non-empty entry moves the compared position on each time, so a
      // count beyond the text fails after at most the text's length.
      if (empty_at(entry)) return true;
      for (std::uint64_t k = 0; k < repeat; ++k) {
        if (!match(entry)) return false;
      }
      return true;
    });
  }

  bool numeric_lines() {
    // Segments of template t are segments[starts[t] .. starts[t + 1]).
    std::vector<std::size_t> segments;
    std::vector<std::size_t> starts;
    if (!literal(",\"templates\":")) return false;
    const bool templates = list([&] {
      starts.push_back(segments.size());
      return strings(segments) && segments.size() > starts.back();
    });
    if (!templates) return false;
    starts.push_back(segments.size());
    if (!literal(",\"lines\":")) return false;
    return list([&] {
      if (next_is('"')) return literal_text();
      std::uint64_t position = 0;
      if (!literal("[") || !integer(position) || position + 1 >= starts.size()) return false;
      const std::size_t first = starts[position];
      const std::size_t last = starts[position + 1];
      if (!match(segments[first])) return false;
      for (std::size_t k = first + 1; k < last; ++k) {
        if (!literal(",") || !literal_text() || !match(segments[k])) return false;
      }
      return literal("]");
    });
  }

  bool search_groups() {
    if (!literal(",\"entries\":")) return false;
    return list([&] {
      if (next_is('"')) return literal_text();
      if (!literal("[")) return false;
      const std::size_t path = pos_;
      std::string_view raw;
      if (!string(raw) || !literal(",")) return false;
      const bool rests = list([&] { return match(path) && match_bytes(":") && literal_text(); });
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

}  // namespace brindlecoast::standalone::codec
