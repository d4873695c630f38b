/*
 * Maps JSON numbers of every kind to one Number and renders names for error messages in Python's
 * quoting style. number_of() classifies a value, and integer_of() and is_empty_value() build on
 * its answer. On the text side, bracketed_list() joins names that quoted() has escaped one code
 * point at a time, and unknown_names() supplies such names in a stable order. The functions share
 * no mutable state, so they can be called in any order.
 */
#include "brindlecoast/service/tuning_support.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "brindlecoast/core/text.hpp"

namespace brindlecoast::service::tuning_support {

using core::Json;

// For an integer, `overflow` takes precedence over `whole`, which is left at 0 when the number did
// not fit. Large int64 values are rounded to the nearest double.
double Number::value() const noexcept {
  if (!integer) return real;
  if (overflow != 0) {
    return overflow > 0 ? std::numeric_limits<double>::infinity()
                        : -std::numeric_limits<double>::infinity();
  }
  return static_cast<double>(whole);
}

bool Number::within(double low, double high) const noexcept {
  // The bounds of every check are small, exactly representable values, and
  // rounding an int64 to double keeps its order against them.
  const double v = value();
  // Both comparisons are false for a NaN, and an infinity from an overflowed integer lies outside
  // any finite range.
  return low <= v && v <= high;
}

namespace {

// An integer lexeme (optional "-", digits) as the ordinary reader holds it.
Number integer_lexeme(std::string_view lexeme) {
  Number n;
  n.integer = true;
  const bool negative = !lexeme.empty() && lexeme.front() == '-';
  std::string_view digits = negative ? lexeme.substr(1) : lexeme;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // The strict reader only leaves "-0" without fraction or exponent; longer
  // lexemes are handled for completeness, and -2^63 counts as overflow.
  std::int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    // Tests before multiplying, because signed overflow is undefined. With 922337203685477580 read
    // so far, a 7 gives a limit of 922337203685477580 and fits as the largest int64; an 8 lowers
    // the limit to 922337203685477579 and overflows.
    if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
      n.overflow = negative ? -1 : 1;
      return n;
    }
    value = value * 10 + d;
  }
  // Cannot overflow, since `value` is never negative and at most the int64 maximum.
  n.whole = negative ? -value : value;
  return n;
}

}  // namespace

std::optional<Number> number_of(const Json& value) {
  Number n;
  switch (value.kind()) {
    case Json::Kind::Int:
      n.integer = true;
      n.whole = value.as_int();
      return n;
    case Json::Kind::BigInt:
      n.integer = true;
      n.overflow = value.as_bigint().negative() ? -1 : 1;
      return n;
    case Json::Kind::Double:
      n.real = value.as_double();
      return n;
    case Json::Kind::Number: {
      const std::string& lexeme = value.as_json_number().text;
      // A lexeme with a point or an exponent is a float even if its value is whole, so "2.0" and
      // "2e0" are not integers to integer_of().
      if (lexeme.find_first_of(".eE") == std::string::npos) return integer_lexeme(lexeme);
      n.real = value.to_double();
      return n;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> integer_of(const Json& value) {
  const auto n = number_of(value);
  // Overflowed integers are refused here because `whole` does not hold their value.
  if (!n || !n->integer || n->overflow != 0) return std::nullopt;
  return n->whole;
}

bool is_empty_value(const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Null:
      return true;
    case Json::Kind::Bool:
      return !value.as_bool();
    case Json::Kind::String:
      return value.as_string().empty();
    case Json::Kind::Array:
    case Json::Kind::Object:
      return value.size() == 0;
    default: {
      const auto n = number_of(value);
      // The test for a Number comes first, so a kind that is not numeric is reported as not empty.
      return n && n->value() == 0.0;
    }
  }
}

namespace {

// Writes exactly `digits` digits, highest first and zero-padded: 0x7 with two digits gives "07".
// Higher bits would be dropped, so the caller must choose a sufficient width.
void append_hex(std::string& out, char32_t cp, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(static_cast<std::uint32_t>(cp) >> shift) & 0xF]);
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they avoid escaping: it's becomes "it's". A text with both
  // kinds gets single quotes, and its inner single quotes are escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Advances `pos` past the code point it returns; nothing else in the loop moves it.
    const char32_t cp = core::text::next(text, pos);
    // Must come before the printable test, which could otherwise let the closing quote or a
    // backslash through unescaped.
    if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (!core::text::is_surrogate(cp) && printable(cp)) {
      core::text::append(out, cp);
    } else if (cp < 0x100) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
  }
  out.push_back(quote);
  return out;
}

std::string bracketed_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  out += "]";
  return out;
}

std::vector<std::string> unknown_names(const core::JsonObject& object,
                                       const std::vector<std::string_view>& known) {
  std::vector<std::string> unknown;
  for (const auto& [name, value] : object) {
    // A linear search per member, which suits short lists of known names. Matching is exact, so a
    // name that differs only in case is reported as unknown.
    if (std::find(known.begin(), known.end(), name) == known.end()) unknown.push_back(name);
  }
  // Byte order of (generalized) UTF-8 is code point order.
  std::sort(unknown.begin(), unknown.end());
  return unknown;
}

}  // namespace brindlecoast::service::tuning_support
