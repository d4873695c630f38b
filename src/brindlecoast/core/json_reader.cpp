// The JSON readers: the strict wire reader and the ordinary reader, over
// texts and over byte strings.
//
// The parser keeps its own stack (frames plus a stack of finished values and
// pending keys) instead of recursing, so nesting costs heap, not call stack;
// it stops at kMaxJsonDepth. A container is built when it closes, innermost
// first, which is also the order in which duplicate keys are reported.
//
// A refusal does not throw where it is found: the parser notes it and every
// step returns false up to the caller, which raises it (strict_loads and the
// other readers, with the same message) or only reports it (try_strict_loads,
// which never builds the message nor pays for unwinding).

#include <algorithm>
#include <bit>
#include <bitset>
#include <cmath>
#include <cstring>
#include <limits>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/json_internal.hpp"
#include "brindlecoast/core/json_pick.hpp"
#include "brindlecoast/core/json_string.hpp"
#include "brindlecoast/core/text.hpp"

namespace brindlecoast::core {
namespace {

// Settings reads like Ordinary but keeps every number's lexeme, so that a
// file read and written back keeps the numbers its owner wrote.
enum class Mode : std::uint8_t { Strict, Ordinary, Settings };

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

inline int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero when one of the eight bytes is a quotation mark, a backslash or
// below U+0020. The lowest set bit always belongs to a real hit (borrows only
// run upwards), which is all the caller uses.
inline std::uint64_t string_specials(std::uint64_t w) noexcept {
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t hq = (q - kOnes) & ~q;
  const std::uint64_t hb = (b - kOnes) & ~b;
  const std::uint64_t hc = (w - kOnes * 0x20) & ~w;
  return (hq | hb | hc) & kHighs;
}

// The first quotation mark, backslash or control character at or after p,
// or end: where a run of a string's plain bytes stops.
inline const char* plain_run(const char* p, const char* end) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t hits = string_specials(w);
      if (hits != 0) return p + std::countr_zero(hits) / 8;
      p += 8;
    }
  }
  while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

// Where the number lexeme at `start` ends by the grammar
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, a fraction or exponent
// that is not followed by a digit being left out. `end` is null when no
// digit follows the sign.
struct NumberScan {
  const char* end = nullptr;
  const char* int_end = nullptr;  // the end of the integer part
  bool negative = false;
  bool is_float = false;  // a fraction or an exponent
  // Digits of the integer part.
  std::size_t digits(const char* start) const noexcept {
    return static_cast<std::size_t>(int_end - start) - (negative ? 1 : 0);
  }
};

inline NumberScan scan_number(const char* start, const char* end) noexcept {
  NumberScan scan;
  const char* q = start;
  scan.negative = *q == '-';
  if (scan.negative) ++q;
  if (q == end || !is_digit(*q)) return scan;
  if (*q == '0') {
    ++q;
  } else {
    while (q != end && is_digit(*q)) ++q;
  }
  scan.int_end = q;
  if (q != end && *q == '.' && end - q >= 2 && is_digit(q[1])) {
    q += 2;
    while (q != end && is_digit(*q)) ++q;
    scan.is_float = true;
  }
  if (q != end && (*q == 'e' || *q == 'E')) {
    const char* e = q + 1;
    if (e != end && (*e == '+' || *e == '-')) ++e;
    if (e != end && is_digit(*e)) {
      q = e + 1;
      while (q != end && is_digit(*q)) ++q;
      scan.is_float = true;
    }
  }
  scan.end = q;
  return scan;
}

class Parser {
 public:
  Parser(std::string_view text, Mode mode) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), mode_(mode) {}

  // The value of the whole text, or false with the refusal noted.
  bool run(Json& out);
  // Raises the noted refusal as the readers report it.
  [[noreturn]] void raise() const;

 private:
  // What refused the text, and where.
  enum class Refusal : std::uint8_t { Grammar, Depth, DuplicateKey, Nonfinite, IntegerLimit };
  struct Frame {
    std::uint32_t values_start;
    std::uint32_t keys_start;
    bool object;
  };

  // Each notes its refusal and returns false.
  bool refuse(Refusal refusal) noexcept {
    refusal_ = refusal;
    return false;
  }
  bool fail(std::string_view what, const char* at) noexcept {
    what_ = what;
    at_ = at;
    return refuse(Refusal::Grammar);
  }
  void skip_ws() noexcept {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool open(bool object);
  bool close();
  bool read_key();
  bool read_string(std::string& out);
  bool read_escape(std::string& out);
  bool read_hex4(const char* at, unsigned& value);
  bool read_number();
  bool read_literal(std::string_view word, Json value);
  bool nonfinite(std::string_view word, double value);

  const char* begin_;
  const char* p_;
  const char* end_;
  Mode mode_;
  std::vector<Frame> frames_;
  std::vector<Json> values_;
  std::vector<std::string> keys_;
  Refusal refusal_ = Refusal::Grammar;
  std::string_view what_;
  const char* at_ = nullptr;
  std::size_t digits_ = 0;
};

void Parser::raise() const {
  switch (refusal_) {
    case Refusal::Depth:
      throw RecursionExhausted("JSON nesting deeper than " + std::to_string(kMaxJsonDepth));
    case Refusal::DuplicateKey:
      throw InvalidValue("duplicate JSON key");
    case Refusal::Nonfinite:
      throw InvalidValue("nonfinite JSON constant");
    case Refusal::IntegerLimit:
      json_internal::throw_integer_limit(digits_);
    case Refusal::Grammar:
      break;
  }
  // Python-style position: line and column of the code point, and its index.
  const std::string_view before(begin_, static_cast<std::size_t>(at_ - begin_));
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::size_t column = text::length(before.substr(line_start)) + 1;
  throw InvalidValue(std::string(what_) + ": line " + std::to_string(line) + " column " + std::to_string(column) +
                     " (char " + std::to_string(text::length(before)) + ")");
}

bool Parser::open(bool object) {
  if (frames_.size() >= kMaxJsonDepth) return refuse(Refusal::Depth);
  frames_.push_back(Frame{static_cast<std::uint32_t>(values_.size()), static_cast<std::uint32_t>(keys_.size()), object});
  return true;
}

bool Parser::close() {
  const Frame f = frames_.back();
  frames_.pop_back();
  const std::size_t n = values_.size() - f.values_start;
  const auto first = values_.begin() + f.values_start;
  if (!f.object) {
    JsonArray items(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
    values_.erase(first, values_.end());
    values_.emplace_back(std::move(items));
    return true;
  }
  JsonObject members;
  members.reserve(n);
  auto key = keys_.begin() + f.keys_start;
  for (auto v = first; v != values_.end(); ++v, ++key) {
    if (mode_ == Mode::Strict) {
      if (!members.insert(std::move(*key), std::move(*v))) return refuse(Refusal::DuplicateKey);
    } else {
      members.set(std::move(*key), std::move(*v));
    }
  }
  keys_.erase(keys_.begin() + f.keys_start, keys_.end());
  values_.erase(first, values_.end());
  values_.emplace_back(std::move(members));
  return true;
}

bool Parser::read_key() {
  if (p_ == end_ || *p_ != '"') return fail("Expecting property name enclosed in double quotes", p_);
  std::string key;
  if (!read_string(key)) return false;
  keys_.push_back(std::move(key));
  skip_ws();
  if (p_ == end_ || *p_ != ':') return fail("Expecting ':' delimiter", p_);
  ++p_;
  skip_ws();
  return true;
}

bool Parser::read_hex4(const char* at, unsigned& value) {
  if (end_ - at < 4) return fail("Invalid \\uXXXX escape", at - 1);
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(at[i]);
    if (h < 0) return fail("Invalid \\uXXXX escape", at - 1);
    v = (v << 4) | static_cast<unsigned>(h);
  }
  value = v;
  return true;
}

bool Parser::read_escape(std::string& out) {
  // p_ is at the backslash.
  const char* esc = p_;
  if (end_ - p_ < 2) return fail("Unterminated string starting at", esc);
  const char c = p_[1];
  p_ += 2;
  if (const char plain = json_string::kShortEscapes[static_cast<unsigned char>(c)]; plain != 0) {
    out.push_back(plain);
    return true;
  }
  if (c != 'u') return fail("Invalid \\escape", esc);
  unsigned unit = 0;
  if (!read_hex4(p_, unit)) return false;
  char32_t cp = unit;
  p_ += 4;
  if (text::is_high_surrogate(cp) && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
    unsigned low = 0;
    if (!read_hex4(p_ + 2, low)) return false;
    if (text::is_low_surrogate(low)) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      p_ += 6;
    }
  }
  text::append(out, cp);
  return true;
}

bool Parser::read_string(std::string& out) {
  // p_ is at the opening quotation mark.
  const char* start = p_;
  ++p_;
  const char* run = p_;
  for (;;) {
    p_ = plain_run(p_, end_);
    if (p_ == end_) return fail("Unterminated string starting at", start);
    const char c = *p_;
    if (c == '"') {
      out.append(run, static_cast<std::size_t>(p_ - run));
      ++p_;
      return true;
    }
    if (c == '\\') {
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (!read_escape(out)) return false;
      run = p_;
      continue;
    }
    return fail("Invalid control character at", p_);
  }
}

bool Parser::read_number() {
  const char* start = p_;
  const NumberScan scan = scan_number(start, end_);
  if (scan.end == nullptr) return fail("Expecting value", start);
  p_ = scan.end;
  const char* int_end = scan.int_end;
  const bool negative = scan.negative;
  const std::string_view lexeme(start, static_cast<std::size_t>(scan.end - start));
  if (scan.is_float) {
    if (mode_ != Mode::Ordinary) {
      values_.emplace_back(JsonNumber{std::string(lexeme)});
    } else {
      values_.emplace_back(json_internal::parse_double(lexeme));
    }
    return true;
  }
  const std::size_t digits = scan.digits(start);
  if (negative && digits == 1 && start[1] == '0') {
    if (mode_ != Mode::Ordinary) {
      values_.emplace_back(JsonNumber{"-0"});
    } else {
      values_.emplace_back(0);
    }
    return true;
  }
  if (digits <= 18) {
    std::int64_t v = 0;
    for (const char* d = start + (negative ? 1 : 0); d != int_end; ++d) v = v * 10 + (*d - '0');
    values_.emplace_back(negative ? -v : v);
    return true;
  }
  if (digits > kMaxIntegerDigits) {
    digits_ = digits;
    return refuse(Refusal::IntegerLimit);
  }
  values_.emplace_back(BigInt::from_decimal(lexeme));  // kept as int64 when it fits
  return true;
}

bool Parser::read_literal(std::string_view word, Json value) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
    return fail("Expecting value", p_);
  }
  p_ += word.size();
  values_.push_back(std::move(value));
  return true;
}

bool Parser::nonfinite(std::string_view word, double value) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
    return fail("Expecting value", p_);
  }
  if (mode_ == Mode::Strict) return refuse(Refusal::Nonfinite);
  p_ += word.size();
  values_.emplace_back(value);
  return true;
}

bool Parser::run(Json& out) {
  skip_ws();
value:
  if (p_ == end_) return fail("Expecting value", p_);
  switch (*p_) {
    case '{':
      if (!open(true)) return false;
      ++p_;
      skip_ws();
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        if (!close()) return false;
        goto after_value;
      }
      if (!read_key()) return false;
      goto value;
    case '[':
      if (!open(false)) return false;
      ++p_;
      skip_ws();
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        if (!close()) return false;
        goto after_value;
      }
      goto value;
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      values_.emplace_back(std::move(s));
      break;
    }
    case 't':
      if (!read_literal("true", Json(true))) return false;
      break;
    case 'f':
      if (!read_literal("false", Json(false))) return false;
      break;
    case 'n':
      if (!read_literal("null", Json())) return false;
      break;
    case 'N':
      if (!nonfinite("NaN", std::numeric_limits<double>::quiet_NaN())) return false;
      break;
    case 'I':
      if (!nonfinite("Infinity", HUGE_VAL)) return false;
      break;
    case '-':
      if (end_ - p_ >= 2 && p_[1] == 'I') {
        if (!nonfinite("-Infinity", -HUGE_VAL)) return false;
        break;
      }
      if (!read_number()) return false;
      break;
    default:
      if (!is_digit(*p_)) return fail("Expecting value", p_);
      if (!read_number()) return false;
      break;
  }
after_value:
  skip_ws();
  if (frames_.empty()) {
    if (p_ != end_) return fail("Extra data", p_);
    out = std::move(values_.back());
    return true;
  }
  if (p_ != end_) {
    const Frame& f = frames_.back();
    if (*p_ == ',') {
      ++p_;
      skip_ws();
      if (f.object && !read_key()) return false;
      goto value;
    }
    if (*p_ == (f.object ? '}' : ']')) {
      ++p_;
      if (!close()) return false;
      goto after_value;
    }
  }
  return fail("Expecting ',' delimiter", p_);
}

// The parser's value, or its refusal raised.
Json run_or_raise(std::string_view text, Mode mode) {
  Parser parser(text, mode);
  Json value;
  if (!parser.run(value)) parser.raise();
  return value;
}

bool has_bom(std::string_view text) noexcept {
  return text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0;
}

Json parse(std::string_view text, Mode mode) {
  if (has_bom(text)) throw InvalidValue("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  if (!text::is_valid(text)) throw InvalidValue("JSON text is not valid UTF-8");
  return run_or_raise(text, mode);
}

// ---- picked members -----------------------------------------------------------

// Walks a text by the Parser's grammar and limits without building anything
// but the values of the chosen top-level members. Those are read by the
// Parser itself over their own extent, once the whole text has passed, so
// each is exactly what loads() would have built; plain integers and literals,
// the usual counters, are made directly.
class Picker {
 public:
  Picker(std::string_view text, std::span<const std::string_view> names, std::span<std::optional<Json>> out)
      : p_(text.data()), end_(text.data() + text.size()), names_(names), out_(out) {}

  bool run();

 private:
  void skip_ws() noexcept {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool word(std::string_view w) noexcept {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }
  bool hex4(const char* at) const noexcept {
    if (end_ - at < 4) return false;
    for (int i = 0; i < 4; ++i) {
      if (hex_value(at[i]) < 0) return false;
    }
    return true;
  }
  bool skip_string(bool& escaped) noexcept;
  bool skip_number() noexcept;
  bool key();
  // The value in [start, p_) as loads() reads it.
  bool make(const char* start, std::optional<Json>& out) const;

  const char* p_;
  const char* end_;
  std::span<const std::string_view> names_;
  std::span<std::optional<Json>> out_;
  std::size_t depth_ = 0;
  std::bitset<kMaxJsonDepth> object_;  // per open container: an object?
  std::ptrdiff_t picked_ = -1;         // the name whose member value comes next
  const char* value_start_ = nullptr;
};

bool Picker::skip_string(bool& escaped) noexcept {
  // p_ is at the opening quotation mark; the same checks as read_string.
  ++p_;
  escaped = false;
  for (;;) {
    p_ = plain_run(p_, end_);
    if (p_ == end_) return false;
    if (*p_ == '"') {
      ++p_;
      return true;
    }
    if (*p_ != '\\') return false;  // a control character
    escaped = true;
    if (end_ - p_ < 2) return false;
    const char c = p_[1];
    p_ += 2;
    if (json_string::kShortEscapes[static_cast<unsigned char>(c)] != 0) continue;
    if (c != 'u' || !hex4(p_)) return false;
    unsigned unit = 0;
    for (int i = 0; i < 4; ++i) unit = (unit << 4) | static_cast<unsigned>(hex_value(p_[i]));
    p_ += 4;
    if (text::is_high_surrogate(unit) && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
      if (!hex4(p_ + 2)) return false;
      unsigned low = 0;
      for (int i = 0; i < 4; ++i) low = (low << 4) | static_cast<unsigned>(hex_value(p_[2 + i]));
      if (text::is_low_surrogate(low)) p_ += 6;
    }
  }
}

bool Picker::skip_number() noexcept {
  // read_number's grammar and integer-size limit.
  const char* start = p_;
  const NumberScan scan = scan_number(start, end_);
  if (scan.end == nullptr) return false;
  p_ = scan.end;
  return scan.is_float || scan.digits(start) <= kMaxIntegerDigits;
}

bool Picker::key() {
  if (p_ == end_ || *p_ != '"') return false;
  const char* start = p_;
  bool escaped = false;
  if (!skip_string(escaped)) return false;
  if (depth_ == 1) {
    std::string decoded;
    std::string_view name(start + 1, static_cast<std::size_t>(p_ - start - 2));
    if (escaped) {
      Json value;
      if (!Parser(std::string_view(start, static_cast<std::size_t>(p_ - start)), Mode::Ordinary).run(value)) {
        return false;
      }
      decoded = std::move(value.as_string());
      name = decoded;
    }
    picked_ = -1;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) picked_ = static_cast<std::ptrdiff_t>(i);
    }
  }
  skip_ws();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  skip_ws();
  if (depth_ == 1) value_start_ = p_;
  return true;
}

bool Picker::make(const char* start, std::optional<Json>& out) const {
  const std::string_view lexeme(start, static_cast<std::size_t>(p_ - start));
  switch (lexeme.front()) {
    case 'n':
      out.emplace();
      return true;
    case 't':
      out.emplace(true);
      return true;
    case 'f':
      out.emplace(false);
      return true;
    default:
      break;
  }
  // A plain integer of up to 18 digits, as read_number makes it ("-0" is 0).
  const bool negative = lexeme.front() == '-';
  const std::string_view digits = lexeme.substr(negative ? 1 : 0);
  if (!digits.empty() && digits.size() <= 18 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return is_digit(c); })) {
    std::int64_t v = 0;
    for (char d : digits) v = v * 10 + (d - '0');
    out.emplace(negative ? -v : v);
    return true;
  }
  Json value;
  if (!Parser(lexeme, Mode::Ordinary).run(value)) return false;
  out.emplace(std::move(value));
  return true;
}

bool Picker::run() {
  for (std::optional<Json>& slot : out_) slot.reset();
  skip_ws();
  if (p_ == end_ || *p_ != '{') return false;
value:
  if (p_ == end_) return false;
  switch (*p_) {
    case '{':
    case '[': {
      if (depth_ >= kMaxJsonDepth) return false;
      const bool object = *p_ == '{';
      object_[depth_++] = object;
      ++p_;
      skip_ws();
      if (p_ != end_ && *p_ == (object ? '}' : ']')) {
        ++p_;
        --depth_;
        goto after_value;
      }
      if (object && !key()) return false;
      goto value;
    }
    case '"': {
      bool escaped = false;
      if (!skip_string(escaped)) return false;
      break;
    }
    case 't':
      if (!word("true")) return false;
      break;
    case 'f':
      if (!word("false")) return false;
      break;
    case 'n':
      if (!word("null")) return false;
      break;
    case 'N':
      if (!word("NaN")) return false;
      break;
    case 'I':
      if (!word("Infinity")) return false;
      break;
    case '-':
      if (end_ - p_ >= 2 && p_[1] == 'I') {
        if (!word("-Infinity")) return false;
        break;
      }
      if (!skip_number()) return false;
      break;
    default:
      if (!is_digit(*p_) || !skip_number()) return false;
      break;
  }
after_value:
  // At depth 1 a value just ended is a member value of the top-level object.
  if (depth_ == 1 && picked_ >= 0) {
    if (!make(value_start_, out_[static_cast<std::size_t>(picked_)])) return false;
    picked_ = -1;
  }
  skip_ws();
  if (depth_ == 0) return p_ == end_;
  if (p_ != end_) {
    const bool object = object_[depth_ - 1];
    if (*p_ == ',') {
      ++p_;
      skip_ws();
      if (object && !key()) return false;
      goto value;
    }
    if (*p_ == (object ? '}' : ']')) {
      ++p_;
      --depth_;
      goto after_value;
    }
  }
  return false;
}

// ---- byte strings -----------------------------------------------------------

enum class Encoding : std::uint8_t { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

inline unsigned unit16(const unsigned char* p, bool big) noexcept {
  return big ? (unsigned{p[0]} << 8) | p[1] : (unsigned{p[1]} << 8) | p[0];
}

inline std::uint32_t unit32(const unsigned char* p, bool big) noexcept {
  return big ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3]
             : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// UTF-16 with lone surrogates passed through as surrogate code points.
std::string decode_utf16(std::string_view bytes, bool big) {
  if (bytes.size() % 2 != 0) throw InvalidValue("JSON bytes are not valid UTF-16: truncated data");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size() / 2;
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = unit16(p + 2 * i, big);
    if (text::is_high_surrogate(cp) && i + 1 < n) {
      const char32_t low = unit16(p + 2 * (i + 1), big);
      if (text::is_low_surrogate(low)) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    text::append(out, cp);
  }
  return out;
}

std::string decode_utf32(std::string_view bytes, bool big) {
  if (bytes.size() % 4 != 0) throw InvalidValue("JSON bytes are not valid UTF-32: truncated data");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size() / 4);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t cp = unit32(p + i, big);
    if (cp > 0x10FFFF) throw InvalidValue("JSON bytes are not valid UTF-32: code point not in range(0x110000)");
    text::append(out, cp);
  }
  return out;
}

Json parse_bytes(std::string_view bytes, Mode mode) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  auto starts = [&](std::string_view prefix) {
    return n >= prefix.size() && std::memcmp(b, prefix.data(), prefix.size()) == 0;
  };
  using namespace std::string_view_literals;
  std::string decoded;
  if (starts("\x00\x00\xFE\xFF"sv)) {
    decoded = decode_utf32(bytes.substr(4), true);
  } else if (starts("\xFF\xFE\x00\x00"sv)) {
    decoded = decode_utf32(bytes.substr(4), false);
  } else if (starts("\xFE\xFF"sv)) {
    decoded = decode_utf16(bytes.substr(2), true);
  } else if (starts("\xFF\xFE"sv)) {
    decoded = decode_utf16(bytes.substr(2), false);
  } else if (starts("\xEF\xBB\xBF"sv)) {
    const std::string_view rest = bytes.substr(3);
    if (!text::is_valid(rest)) throw InvalidValue("JSON bytes are not valid UTF-8");
    return run_or_raise(rest, mode);
  } else {
    Encoding e = Encoding::Utf8;
    if (n >= 4) {
      if (b[0] == 0) {
        e = b[1] != 0 ? Encoding::Utf16Be : Encoding::Utf32Be;
      } else if (b[1] == 0) {
        e = (b[2] != 0 || b[3] != 0) ? Encoding::Utf16Le : Encoding::Utf32Le;
      }
    } else if (n == 2) {
      if (b[0] == 0) {
        e = Encoding::Utf16Be;
      } else if (b[1] == 0) {
        e = Encoding::Utf16Le;
      }
    }
    switch (e) {
      case Encoding::Utf8:
        if (!text::is_valid(bytes)) throw InvalidValue("JSON bytes are not valid UTF-8");
        return run_or_raise(bytes, mode);
      case Encoding::Utf16Le:
        decoded = decode_utf16(bytes, false);
        break;
      case Encoding::Utf16Be:
        decoded = decode_utf16(bytes, true);
        break;
      case Encoding::Utf32Le:
        decoded = decode_utf32(bytes, false);
        break;
      case Encoding::Utf32Be:
        decoded = decode_utf32(bytes, true);
        break;
    }
  }
  return run_or_raise(decoded, mode);
}

}  // namespace

Json strict_loads(std::string_view text) { return parse(text, Mode::Strict); }

std::optional<Json> try_strict_loads(std::string_view text) {
  // strict_loads refuses a text for its byte-order mark, its encoding or its
  // grammar; any one refusal is enough here, so the whole-text encoding check
  // is left for a text the parser accepts (the parser reads any bytes safely).
  if (has_bom(text)) return std::nullopt;
  Parser parser(text, Mode::Strict);
  Json value;
  if (!parser.run(value) || !text::is_valid(text)) return std::nullopt;
  return value;
}
Json strict_loads_bytes(std::string_view bytes) { return parse_bytes(bytes, Mode::Strict); }
Json loads(std::string_view text) { return parse(text, Mode::Ordinary); }
Json loads_bytes(std::string_view bytes) { return parse_bytes(bytes, Mode::Ordinary); }
Json settings_loads(std::string_view text) { return parse(text, Mode::Settings); }

bool pick_members(std::string_view text, std::span<const std::string_view> names,
                  std::span<std::optional<Json>> out) {
  if (out.size() != names.size()) throw InvalidValue("pick_members needs one slot per name");
  if (has_bom(text) || !text::is_valid(text)) return false;
  return Picker(text, names, out).run();
}

JsonObject strict_object(std::vector<std::pair<std::string, Json>> pairs) {
  JsonObject members;
  members.reserve(pairs.size());
  for (auto& [key, value] : pairs) {
    if (!members.insert(std::move(key), std::move(value))) throw InvalidValue("duplicate JSON key");
  }
  return members;
}

}  // namespace brindlecoast::core
