/*
 * Reduces the different numeric kinds of a JSON value to one Number, and builds the emptiness,
 * integer and name checks of the policy code on it. number_of() is the centre: integer_of() and
 * is_empty_value() go through it, so they agree on what an integer, a float and an overflow are.
 * The name helpers work on text alone and keep no state, and two of them prepare the sorted,
 * quoted lists used in error messages.
 */
#include "brindlecoast/service/tuning/support.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/core/pyrepr.hpp"

namespace brindlecoast::service::tuning_support {

using core::Json;

// `integer` decides which fields count: `real` is read only for floats, and `whole` is ignored
// once `overflow` is set.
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
  // An overflowed integer is infinite here, so it fails every finite bound on its own side.
  return low <= v && v <= high;
}

namespace {

// An integer lexeme (optional "-", digits) as the ordinary reader holds it.
Number integer_lexeme(std::string_view lexeme) {
  // Expects only digits after the optional sign and does not check for them. "-007" loses its
  // zeros and gives -7; "-0" keeps its single zero and gives the integer 0.
  Number n;
  n.integer = true;
  const bool negative = !lexeme.empty() && lexeme.front() == '-';
  std::string_view digits = negative ? lexeme.substr(1) : lexeme;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // The strict reader only leaves "-0" without fraction or exponent; longer
  // lexemes are handled for completeness, and -2^63 counts as overflow.
  std::int64_t value = 0;
  for (char c : digits) {
    const std::optional<std::int64_t> next = core::arith::append_digit(value, c - '0');
    if (!next) {
      n.overflow = negative ? -1 : 1;
      return n;
    }
    value = *next;
  }
  // The sign is applied last, to a magnitude built as a positive number. That is why -2^63
  // overflows: 2^63 does not fit int64 although its negative would.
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
      // Only the sign of a big integer is kept, which is enough for comparing it with bounds but
      // not for recovering its value.
      n.overflow = value.as_bigint().negative() ? -1 : 1;
      return n;
    case Json::Kind::Double:
      n.real = value.as_double();
      return n;
    case Json::Kind::Number: {
      const std::string& lexeme = value.as_json_number().text;
      // The spelling decides the kind, not the value: "1000" is an integer, while "1e3" and
      // "1000.0" are floats and so yield nothing from integer_of().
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
    // Kinds that are not numbers give no Number and so are not empty. -0.0 equals 0.0 and counts
    // as empty; a NaN or an overflowed integer does not.
    default: {
      const auto n = number_of(value);
      return n && n->value() == 0.0;
    }
  }
}

std::string bracketed_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    core::pyrepr::append_quoted(out, names[i]);
  }
  out += "]";
  return out;
}

std::vector<std::string> unknown_names(const core::JsonObject& object,
                                       const std::vector<std::string_view>& known) {
  std::vector<std::string> unknown;
  for (const auto& [name, value] : object) {
    // Sorting afterwards makes the result, and any message built from it, independent of the
    // member order in the object.
    if (std::find(known.begin(), known.end(), name) == known.end()) unknown.push_back(name);
  }
  // Byte order of (generalized) UTF-8 is code point order.
  std::sort(unknown.begin(), unknown.end());
  return unknown;
}

bool is_dedicated_variable(const core::Json& value, std::string_view prefix) {
  if (!value.is_string()) return false;
  const std::string_view name = value.as_string();
  // The "<=" demands at least one character after the prefix. With the prefix "KEY_", "KEY_" alone
  // fails, "KEY_A1" passes and "KEY_a" fails on its lower-case letter.
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool is_short_name(std::string_view name) {
  // The empty test must come first, since name[0] and begin() + 1 below need a character. A
  // trailing hyphen is accepted, so "a-" is a valid name.
  if (name.empty() || name.size() > 32 || !(name[0] >= 'a' && name[0] <= 'z')) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace brindlecoast::service::tuning_support
