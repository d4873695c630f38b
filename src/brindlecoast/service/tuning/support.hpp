#pragma once
// Helpers shared by the policy and configuration checks. Those checks were
// defined against a dynamically typed JSON model, so their edge cases depend
// on how that model treats numbers and emptiness; these helpers pin that down
// once instead of in every check.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::tuning_support {

// A JSON number as the ordinary reader holds it: an exact integer, or a
// floating-point value. The exact-lexeme numbers of the strict reader map to
// the same thing the ordinary reader makes of the lexeme ("-0" is the integer
// 0, "2.0" is a float), so a check gives one answer whichever reader parsed
// the value.
struct Number {
  bool integer = false;
  // Integers that fit int64; `overflow` is -1 or +1 for integers beyond it.
  std::int64_t whole = 0;
  int overflow = 0;
  double real = 0.0;

  // The value as a double (integers beyond int64 become +-infinity, which
  // keeps their order against every bound the checks use).
  double value() const noexcept;
  // inclusive bounds; a NaN is never within them.
  bool within(double low, double high) const noexcept;
};

// Nothing for a boolean and for every kind that is not a number.
std::optional<Number> number_of(const core::Json& value);

// The value as int64 when it is an integer (not a float, not a boolean) that
// fits; nothing otherwise.
std::optional<std::int64_t> integer_of(const core::Json& value);

// True for the values that count as empty: null, false, a zero number, the
// empty text, the empty array and the empty object.
bool is_empty_value(const core::Json& value);

// Names written as a bracketed list of Python-quoted names: ['alpha', 'zeta'].
std::string bracketed_list(const std::vector<std::string>& names);

// The member names of `object` that are not in `known`, sorted by code point.
std::vector<std::string> unknown_names(const core::JsonObject& object,
                                       const std::vector<std::string_view>& known);

// True when `value` is a text that is `prefix` followed by one or more
// characters of [A-Z0-9_]: the dedicated environment variable a credential
// must be read from.
bool is_dedicated_variable(const core::Json& value, std::string_view prefix);

// True for a short lower-case name as mounts and upstream namespaces use:
// [a-z][a-z0-9-]{0,31} as a whole.
bool is_short_name(std::string_view name);

}  // namespace brindlecoast::service::tuning_support
