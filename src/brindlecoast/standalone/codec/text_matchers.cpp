#include "brindlecoast/standalone/codec/text_matchers.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"

namespace brindlecoast::standalone::codec::matchers {
namespace {

inline unsigned char byte_at(std::string_view s, std::size_t i) noexcept { return static_cast<unsigned char>(s[i]); }

inline std::size_t sequence_length(unsigned char lead) noexcept {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

inline char32_t code_point_at(std::string_view s, std::size_t pos) { return core::text::next(s, pos); }

inline bool ascii_space(unsigned char b) noexcept { return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20); }

// What the number pattern's look-around groups refuse next to a number.
inline bool blocks_number(char32_t cp) noexcept { return cp == '.' || cp == '-' || core::pychars::is_word(cp); }

std::size_t skip_decimals(std::string_view s, std::size_t pos) {
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  while (pos < s.size()) {
    std::size_t after = pos;
    if (!core::pychars::is_decimal(core::text::next(s, after))) break;
    pos = after;
  }
  return pos;
}

bool starts_with_decimal(std::string_view s, std::size_t pos) noexcept {
  return pos < s.size() && core::pychars::is_decimal(code_point_at(s, pos));
}

// Skips Unicode white space (which includes line feeds).
std::size_t skip_spaces(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    std::size_t after = pos;
    if (!core::pychars::is_space(core::text::next(s, after))) break;
    pos = after;
  }
  return pos;
}

std::size_t skip_word(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    std::size_t after = pos;
    if (!core::pychars::is_word(core::text::next(s, after))) break;
    pos = after;
  }
  return pos;
}

inline bool literal_at(std::string_view s, std::size_t pos, std::string_view lit) noexcept {
  return s.size() - pos >= lit.size() && s.compare(pos, lit.size(), lit) == 0;
}

// "(?:const|let) \w+\s*=" at `pos`.
bool declaration_at(std::string_view s, std::size_t pos) noexcept {
  if (literal_at(s, pos, "const ")) {
    pos += 6;
  } else if (literal_at(s, pos, "let ")) {
    pos += 4;
  } else {
    return false;
  }
  const std::size_t word_end = skip_word(s, pos);
  if (word_end == pos) return false;
  // \w+ and \s* are maximal here: giving a character back leaves a word
  // character or a space where "=" or a space must follow.
  const std::size_t eq = skip_spaces(s, word_end);
  return eq < s.size() && s[eq] == '=';
}

// "SELECT .+ FROM " at `pos`: "." is any character but a line feed.
bool query_at(std::string_view s, std::size_t pos) noexcept {
  if (!literal_at(s, pos, "SELECT ")) return false;
  pos += 7;
  if (pos >= s.size() || s[pos] == '\n') return false;
  const std::size_t from = pos + sequence_length(byte_at(s, pos));
  std::size_t line_end = s.find('\n', pos);
  if (line_end == std::string_view::npos) line_end = s.size();
  if (from > line_end) return false;
  return s.substr(from, line_end - from).find(" FROM ") != std::string_view::npos;
}

// The alternatives of the code pattern at a position that white space from a
// line start reaches.
bool code_alternative_at(std::string_view s, std::size_t pos) noexcept {
  switch (s[pos]) {
    case 'a':
      if (literal_at(s, pos, "async")) {
        const std::size_t after = skip_spaces(s, pos + 5);
        return after > pos + 5 && literal_at(s, after, "def ");
      }
      return false;
    case 'd':
      return literal_at(s, pos, "def ");
    case 'c':
      return literal_at(s, pos, "class ") || declaration_at(s, pos);
    case 'f':
      return literal_at(s, pos, "function ");
    case 'e':
      if (literal_at(s, pos, "export")) {
        const std::size_t after = skip_spaces(s, pos + 6);
        return after > pos + 6 && declaration_at(s, after);
      }
      return false;
    case 'l':
      return declaration_at(s, pos);
    case 'p':
      return literal_at(s, pos, "public class") || literal_at(s, pos, "public static");
    case '#':
      return literal_at(s, pos, "#include");
    case 'S':
      return query_at(s, pos);
    default:
      return false;
  }
}

// Whether one of the eight bytes at p is a line feed, '.', '!' or '?'.
inline bool may_end_piece(const char* p) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  const auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  return (zero_byte(w ^ (kOnes * '\n')) | zero_byte(w ^ (kOnes * '.')) | zero_byte(w ^ (kOnes * '!')) |
          zero_byte(w ^ (kOnes * '?'))) != 0;
}

}  // namespace

std::vector<std::string_view> sentence_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (pos < n) {
    const std::size_t start = pos;
    pos += sequence_length(byte_at(text, pos));  // the lazy ".+?" always takes one character
    // The ends are ASCII, so the scan may step through multi-byte sequences
    // byte by byte without mistaking a continuation byte for one, and skip
    // eight bytes at a time while none of them is a line feed, '.', '!' or
    // '?'.
    while (pos < n) {
      while (n - pos >= 8 && !may_end_piece(text.data() + pos)) pos += 8;
      if (pos >= n) break;
      const char c = text[pos];
      if (c == '\n') {
        ++pos;
        break;
      }
      if ((c == '.' || c == '!' || c == '?') && (pos + 1 == n || core::pychars::is_space(code_point_at(text, pos + 1)))) {
        ++pos;
        break;
      }
      ++pos;
    }
    if (pos > n) pos = n;
    pieces.push_back(text.substr(start, pos - start));
  }
  return pieces;
}

namespace {

// ASCII for the number pattern, one table lookup per byte: a decimal digit,
// a sign, a character that refuses a number after it ('.', '-' and word
// characters), and the bytes that start a longer character.
enum : std::uint8_t { kDecimal = 1, kSign = 2, kBlocks = 4, kWide = 8 };
constexpr std::array<std::uint8_t, 256> kNumberKinds = [] {
  std::array<std::uint8_t, 256> kinds{};
  for (unsigned b = 0; b < 256; ++b) {
    std::uint8_t k = 0;
    if (b >= 0x80) k = kWide;
    if (b >= '0' && b <= '9') k = kDecimal | kBlocks;
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_' || b == '.') k = kBlocks;
    if (b == '-') k = kSign | kBlocks;
    if (b == '+') k = kSign;
    kinds[b] = k;
  }
  return kinds;
}();

}  // namespace

std::vector<Span> numbers(std::string_view line) {
  std::vector<Span> found;
  append_numbers(line, found);
  return found;
}

void append_numbers(std::string_view line, std::vector<Span>& found) {
  const std::size_t n = line.size();
  std::size_t pos = 0;
  bool blocked = false;  // the character before `pos` refuses a number after it
  while (pos < n) {
    const std::uint8_t kind = kNumberKinds[byte_at(line, pos)];
    // Most characters start nothing: the ASCII ones take one lookup.
    if (!(kind & kWide) && (blocked || !(kind & (kDecimal | kSign)))) {
      blocked = (kind & kBlocks) != 0;
      ++pos;
      continue;
    }
    const std::size_t at = pos;
    const char32_t cp = core::text::next(line, pos);
    if (!blocked) {
      std::size_t digits = std::string_view::npos;
      if (core::pychars::is_decimal(cp)) {
        digits = at;
      } else if ((cp == '-' || cp == '+') && starts_with_decimal(line, pos)) {
        digits = pos;
      }
      if (digits != std::string_view::npos) {
        // Only the longest digits and the longest fraction can pass the
        // look-ahead: any shorter choice leaves a digit or "." next to it.
        std::size_t end = skip_decimals(line, digits);
        if (end < n && line[end] == '.' && starts_with_decimal(line, end + 1)) end = skip_decimals(line, end + 1);
        if (end == n || !blocks_number(code_point_at(line, end))) {
          found.push_back({at, end});
          pos = end;
          blocked = true;  // a digit ends every match
          continue;
        }
      }
    }
    blocked = blocks_number(cp);
  }
}

std::vector<Span> escape_sequences(std::string_view text) {
  std::vector<Span> found;
  const std::size_t n = text.size();
  std::size_t pos = text.find('\x1b');
  while (pos != std::string_view::npos) {
    std::size_t end = pos + 1;
    if (end < n && text[end] == '[') {
      ++end;
      while (end < n && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';' || text[end] == '?')) ++end;
      if (end < n && ((text[end] >= 'A' && text[end] <= 'Z') || (text[end] >= 'a' && text[end] <= 'z'))) {
        found.push_back({pos, end + 1});
        pos = text.find('\x1b', end + 1);
        continue;
      }
    }
    pos = text.find('\x1b', pos + 1);
  }
  return found;
}

bool code_matches(std::string_view text) noexcept {
  // "^\s*" reaches a position exactly when the white space before it holds a
  // line feed or runs back to the start of the text. Every alternative begins
  // with a character that is not white space, so only the first character
  // after such a run is tried, at most once per line.
  const std::size_t n = text.size();
  std::size_t pos = 0;
  bool line_start = true;
  while (pos < n) {
    const unsigned char b = byte_at(text, pos);
    if (b == '\n') {
      line_start = true;
      ++pos;
      continue;
    }
    if (b < 0x80 ? ascii_space(b) : core::pychars::is_space(code_point_at(text, pos))) {
      pos += sequence_length(b);
      continue;
    }
    if (line_start && code_alternative_at(text, pos)) return true;
    line_start = false;
    pos = text.find('\n', pos);
    if (pos == std::string_view::npos) return false;
  }
  return false;
}

}  // namespace brindlecoast::standalone::codec::matchers
