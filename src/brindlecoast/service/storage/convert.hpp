#pragma once
// Conversions of loosely typed arguments that reach the store from HTTP
// query strings and JSON bodies.

#include <cstdint>
#include <optional>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::storage {

// `value` converted to an integer as Python's int() converts it: an integer
// as it is, a finite number with its fraction dropped, a text of a decimal
// integer (white space around it, a sign, any script's decimal digits, single
// underscores between digits). Values beyond 64 bits saturate at the end of
// their sign. Nothing for anything else, booleans and null included.
std::optional<std::int64_t> integer_of(const core::Json& value);

}  // namespace brindlecoast::service::storage
