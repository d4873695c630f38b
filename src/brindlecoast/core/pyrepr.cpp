/*
 * Builds Python-style text from strings, integers and Json values. repr walks a Json value
 * recursively and sends texts and object keys through quote, which wraps append_quoted, so nested
 * strings follow the same escaping as single ones. grouped stands apart and works on the digits of
 * one integer.
 */
#include "brindlecoast/core/pyrepr.hpp"

#include <cmath>
#include <cstdint>

#include "brindlecoast/core/text.hpp"

namespace brindlecoast::core::pyrepr {
namespace {

// Writes exactly `digits` hex digits, highest first, so leading zeros stay: 0x1b with two digits
// takes shifts 4 and 0 and gives \x1b.
void append_escape(std::string& out, char kind, int digits, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(static_cast<std::uint32_t>(cp) >> shift) & 0xF]);
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view value) {
  const bool has_single = value.find('\'') != std::string_view::npos;
  const bool has_double = value.find('"') != std::string_view::npos;
  // A text with both kinds of quote gets single quotes, and its single quotes are then escaped
  // below.
  const char quote = has_single && !has_double ? '"' : '\'';
  out.reserve(out.size() + value.size() + 2);
  out.push_back(quote);
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t start = pos;
    const char32_t cp = text::next(value, pos);
    // Comes before the printable test, because the quote and the backslash are printable and would
    // otherwise be copied bare.
    if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (is_printable(cp)) {
      // Copies the source bytes of this code point, from start to the position next() left,
      // without encoding it again.
      out.append(value.substr(start, pos - start));
    } else if (cp < 0x100) {
      append_escape(out, 'x', 2, cp);
    } else if (cp < 0x10000) {
      append_escape(out, 'u', 4, cp);
    } else {
      append_escape(out, 'U', 8, cp);
    }
  }
  out.push_back(quote);
}

std::string quote(std::string_view value) {
  std::string out;
  append_quoted(out, value);
  return out;
}

std::string grouped(std::int64_t n) {
  // Working on text avoids negating n, which would overflow for the smallest 64-bit value.
  const std::string digits = std::to_string(n);
  const std::size_t sign = n < 0 ? 1 : 0;
  std::string out = digits.substr(0, sign);
  const std::size_t count = digits.size() - sign;
  for (std::size_t i = 0; i < count; ++i) {
    // A comma goes where a multiple of three digits remains: for -1234, count is 4 and i = 1
    // leaves 3, giving -1,234.
    if (i > 0 && (count - i) % 3 == 0) out += ',';
    out += digits[sign + i];
  }
  return out;
}

std::string repr(const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Null:
      return "None";
    case Json::Kind::Bool:
      return value.as_bool() ? "True" : "False";
    case Json::Kind::Int:
    case Json::Kind::BigInt:
      return dumps(value);
    case Json::Kind::Number:
    case Json::Kind::Double: {
      const double d = value.to_double();
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
      return format_double(d);
    }
    case Json::Kind::String:
      return quote(value.as_string());
    case Json::Kind::Array: {
      std::string out = "[";
      for (const auto& item : value.as_array()) {
        // Size 1 means just the bracket is there; every item adds at least one character, so this
        // finds the first.
        if (out.size() > 1) out += ", ";
        out += repr(item);
      }
      return out + "]";
    }
    case Json::Kind::Object: {
      std::string out = "{";
      for (const auto& [key, item] : value.as_object()) {
        if (out.size() > 1) out += ", ";
        out += quote(key) + ": " + repr(item);
      }
      return out + "}";
    }
  }
  return dumps(value);
}

}  // namespace brindlecoast::core::pyrepr
