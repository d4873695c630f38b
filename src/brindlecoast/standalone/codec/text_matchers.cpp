#include "brindlecoast/standalone/codec/text_matchers.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The first position from `pos` that holds a line feed, '.', '!' or '?' (the
// only bytes that can end a piece), or the text's size.
inline std::size_t next_mark(std::string_view text, std::size_t pos) noexcept {
  const std::size_t n = text.size();
  const char* const p = text.data();
#if defined(__SSE2__)
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i dot = _mm_set1_epi8('.');
  const __m128i bang = _mm_set1_epi8('!');
  const __m128i question = _mm_set1_epi8('?');
  for (; n - pos >= 16; pos += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, line_feed), _mm_cmpeq_epi8(v, dot)),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, bang), _mm_cmpeq_epi8(v, question)));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
#endif
  for (; pos < n; ++pos) {
    const char c = p[pos];
    if (c == '\n' || c == '.' || c == '!' || c == '?') return pos;
  }
  return n;
}

}  // namespace

std::vector<std::string_view> sentence_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  const std::size_t n = text.size();
  pieces.reserve(n / 32 + 1);  // tool output: mostly a piece per line
  std::size_t pos = 0;
  while (pos < n) {
    const std::size_t start = pos;
    pos += sequence_length(byte_at(text, pos));  // the lazy ".+?" always takes one character
    // The ends are ASCII, so the scan may go from one of their bytes to the
    // next without decoding what lies between (a continuation byte is never
    // one of them).
    while (pos < n) {
      const std::size_t mark = next_mark(text, pos);
      if (mark == n) {
        pos = n;
        break;
      }
      pos = mark + 1;
      if (text[mark] == '\n' || pos == n || core::pychars::is_space(code_point_at(text, pos))) break;
    }
    if (pos > n) pos = n;
    pieces.push_back(text.substr(start, pos - start));
  }
  return pieces;
}

std::vector<std::string_view> lines(std::string_view text) { return core::pychars::split_lines(text); }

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

// The first position from `pos` that holds a decimal digit, a sign or a
// byte of a longer character, or the line's size: the bytes before it start
// nothing, whatever comes before them.
inline std::size_t next_number_byte(std::string_view line, std::size_t pos) noexcept {
  const std::size_t n = line.size();
  const char* const p = line.data();
#if defined(__SSE2__)
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i plus = _mm_set1_epi8('+');
  const __m128i minus = _mm_set1_epi8('-');
  for (; n - pos >= 16; pos += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    const __m128i offset = _mm_sub_epi8(v, zero);
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(offset, nine), offset);  // v - '0' <= 9, unsigned
    const __m128i sign = _mm_or_si128(_mm_cmpeq_epi8(v, plus), _mm_cmpeq_epi8(v, minus));
    const int mask = _mm_movemask_epi8(_mm_or_si128(digit, sign)) | _mm_movemask_epi8(v);  // high bit: not ASCII
    if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
#endif
  while (pos < n && !(kNumberKinds[byte_at(line, pos)] & (kDecimal | kSign | kWide))) ++pos;
  return pos;
}

inline bool ascii_digit(unsigned char b) noexcept { return b >= '0' && b <= '9'; }

// The number pattern at `pos`, which holds an ASCII digit or sign (`kind`)
// that no character before it refuses. Decided when every byte looked at is
// ASCII: `end` is then the end of the match, or `pos` for none. A byte of a
// longer character among them (it may be a decimal or a word character)
// leaves the position undecided, for the full rule.
struct AsciiNumber {
  bool decided;
  std::size_t end;
};
inline AsciiNumber ascii_number(std::string_view line, std::size_t pos, std::uint8_t kind) noexcept {
  const std::size_t n = line.size();
  const std::size_t digits = (kind & kDecimal) ? pos : pos + 1;
  std::size_t end = digits;
  while (end < n && ascii_digit(byte_at(line, end))) ++end;
  if (end < n && byte_at(line, end) >= 0x80) return {false, 0};
  if (end == digits) return {true, pos};  // a sign without a digit after it
  // Only the longest digits and the longest fraction can pass the
  // look-ahead: any shorter choice leaves a digit or "." next to it.
  if (end + 1 < n && line[end] == '.') {
    const unsigned char after = byte_at(line, end + 1);
    if (after >= 0x80) return {false, 0};
    if (ascii_digit(after)) {
      end += 2;
      while (end < n && ascii_digit(byte_at(line, end))) ++end;
      if (end < n && byte_at(line, end) >= 0x80) return {false, 0};
    }
  }
  if (end == n || !(kNumberKinds[byte_at(line, end)] & kBlocks)) return {true, end};
  return {true, pos};
}

}  // namespace

std::vector<Span> numbers(std::string_view line) {
  std::vector<Span> found;
  append_numbers(line, found);
  return found;
}

namespace {

// The number pattern's steps from `pos` (a character boundary) on, while
// `pos` is below `limit`; `blocked` tells whether the character before `pos`
// refuses a number after it, and is kept up to date. Returns where the steps
// stopped: at `limit` or past it (a step takes a whole number or character).
std::size_t scan_numbers(std::string_view line, std::size_t pos, bool& blocked, std::size_t limit,
                         std::vector<Span>& found) {
  const std::size_t n = line.size();
  while (pos < limit) {
    const std::uint8_t kind = kNumberKinds[byte_at(line, pos)];
    // Most characters start nothing: the ASCII ones take one lookup.
    if (!(kind & kWide) && (blocked || !(kind & (kDecimal | kSign)))) {
      if (!(kind & (kDecimal | kSign))) {
        // A run of such bytes is passed at once; only its last one tells
        // whether a number may follow.
        pos = next_number_byte(line, pos + 1);
        blocked = (kNumberKinds[byte_at(line, pos - 1)] & kBlocks) != 0;
        continue;
      }
      blocked = (kind & kBlocks) != 0;
      ++pos;
      continue;
    }
    if (!(kind & kWide)) {
      // Not blocked, at an ASCII digit or sign: decided here while every
      // byte the pattern looks at is ASCII.
      const AsciiNumber number = ascii_number(line, pos, kind);
      if (number.decided) {
        if (number.end != pos) {
          found.push_back({pos, number.end});
          pos = number.end;
          blocked = true;  // a digit ends every match
        } else {
          blocked = (kind & kBlocks) != 0;
          ++pos;
        }
        continue;
      }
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
  return pos;
}

#if defined(__SSE2__)
// Bit i of each mask tells about byte i of the 64 at `p`: an ASCII digit or
// a sign, a byte that refuses a number after it ('.', '-' and ASCII word
// characters), a byte of a longer character.
struct ChunkKinds {
  std::uint64_t digit_or_sign = 0;
  std::uint64_t blocks = 0;
  std::uint64_t wide = 0;
};
inline ChunkKinds chunk_kinds(const char* p) noexcept {
  ChunkKinds k;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i digit_offset = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(digit_offset, _mm_set1_epi8(9)), digit_offset);
    // Setting bit 0x20 maps 'A'..'Z' onto 'a'..'z' and no other byte there.
    const __m128i letter_offset = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(letter_offset, _mm_set1_epi8(25)), letter_offset);
    const __m128i minus = _mm_cmpeq_epi8(v, _mm_set1_epi8('-'));
    const __m128i sign = _mm_or_si128(minus, _mm_cmpeq_epi8(v, _mm_set1_epi8('+')));
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')), _mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
    const __m128i blocks = _mm_or_si128(_mm_or_si128(digit, letter), _mm_or_si128(marks, minus));
    const auto bits = [](__m128i m) { return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(m))}; };
    k.digit_or_sign |= bits(_mm_or_si128(digit, sign)) << (16 * i);
    k.blocks |= bits(blocks) << (16 * i);
    k.wide |= bits(v) << (16 * i);
  }
  return k;
}
#endif

}  // namespace

void append_numbers(std::string_view line, std::vector<Span>& found) {
  const std::size_t n = line.size();
  std::size_t pos = 0;
  bool blocked = false;  // the character before `pos` refuses a number after it
#if defined(__SSE2__)
  // Sixty-four bytes at a time. Where they are all ASCII, a number can only
  // start at a digit or a sign whose byte before does not refuse it (the
  // byte before the first one: `blocked`); each such start is tried in
  // order, past the end of the number before it, and the bytes between
  // start nothing. Bytes of longer characters are left to the steps above.
  while (n - pos >= 64) {
    const std::size_t base = pos;
    const ChunkKinds k = chunk_kinds(line.data() + base);
    if (k.wide != 0) {
      pos = scan_numbers(line, pos, blocked, base + 64, found);
      continue;
    }
    std::uint64_t starts = k.digit_or_sign & ~((k.blocks << 1) | std::uint64_t{blocked});
    for (; starts != 0; starts &= starts - 1) {
      const std::size_t at = base + static_cast<std::size_t>(std::countr_zero(starts));
      if (at < pos) continue;  // within the number before
      const AsciiNumber number = ascii_number(line, at, kNumberKinds[byte_at(line, at)]);
      if (!number.decided) {
        bool unblocked = false;
        pos = scan_numbers(line, at, unblocked, at + 1, found);
        blocked = unblocked;
      } else if (number.end != at) {
        found.push_back({at, number.end});
        pos = number.end;
        blocked = true;  // a digit ends every match
      }
    }
    if (pos < base + 64) {
      pos = base + 64;
      blocked = (k.blocks >> 63) != 0;
    }
  }
#endif
  scan_numbers(line, pos, blocked, n, found);
}

bool may_start_json(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
  if (pos == text.size()) return false;
  // The reader's first value: an object, a list, a string, true, false,
  // null, NaN, Infinity or a number (a sign or a digit).
  switch (text[pos]) {
    case '{':
    case '[':
    case '"':
    case 't':
    case 'f':
    case 'n':
    case 'N':
    case 'I':
    case '-':
      return true;
    default:
      return text[pos] >= '0' && text[pos] <= '9';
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

namespace {

// The line feeds of a text from a position on, found through masks of
// 64-byte blocks (from the text's start) that are each built once while the
// positions asked about only grow; the last bytes are searched plainly.
class LineFeeds {
 public:
  explicit LineFeeds(std::string_view text) noexcept : text_(text) {}

  // The first line feed at or after `pos`, or npos.
  std::size_t next(std::size_t pos) noexcept {
    const std::size_t n = text_.size();
#if defined(__SSE2__)
    while (pos < n) {
      const std::size_t block = pos - pos % 64;
      if (n - block < 64) break;
      if (block != base_) {
        base_ = block;
        mask_ = 0;
        const __m128i line_feed = _mm_set1_epi8('\n');
        for (int i = 0; i < 4; ++i) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + block + 16 * i));
          mask_ |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, line_feed)))}
                   << (16 * i);
        }
      }
      const std::uint64_t ahead = mask_ & (~std::uint64_t{0} << (pos - block));
      if (ahead != 0) return block + static_cast<std::size_t>(std::countr_zero(ahead));
      pos = block + 64;
    }
#endif
    return pos < n ? text_.find('\n', pos) : std::string_view::npos;
  }

 private:
  std::string_view text_;
  std::size_t base_ = SIZE_MAX;
  std::uint64_t mask_ = 0;
};

}  // namespace

bool code_matches(std::string_view text) noexcept {
  // "^\s*" reaches a position exactly when the white space before it holds a
  // line feed or runs back to the start of the text. Every alternative begins
  // with a character that is not white space, so only the first character
  // after such a run is tried, at most once per line.
  const std::size_t n = text.size();
  LineFeeds line_feeds(text);
  std::size_t pos = 0;  // a line start
  for (;;) {
    while (pos < n) {
#if defined(__SSE2__)
      // ASCII white space sixteen bytes at a time.
      if (n - pos >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
        const unsigned other = ~core::pychars::ascii_space_mask16(v) & 0xFFFFu;
        if (other == 0) {
          pos += 16;
          continue;
        }
        pos += static_cast<std::size_t>(std::countr_zero(other));
      }
#endif
      const unsigned char b = byte_at(text, pos);
      if (b < 0x80 ? !ascii_space(b) : !core::pychars::is_space(code_point_at(text, pos))) break;
      pos += sequence_length(b);
    }
    if (pos >= n) return false;
    if (code_alternative_at(text, pos)) return true;
    pos = line_feeds.next(pos);
    if (pos == std::string_view::npos) return false;
    ++pos;
  }
}

}  // namespace brindlecoast::standalone::codec::matchers
