#pragma once
// The digest form of a JSON value: the one text that sealed records'
// associated data and stored record values are written and compared in.

#include <string>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::core {

// The digest form of a JSON value: object members sorted by name (code
// point order), no white space, non-ASCII written as itself, strings escaped
// as the wire writer escapes them. Integers are written in full; a double by
// its shortest round-trip text ("2.0", "0.0001", "1e+16", "1e-05", "-0.0").
// A JsonNumber lexeme counts as the floating-point number it reads as, so
// 1.50 and 1.5 give the same text. Throws InvalidValue for NaN, infinities
// (also a lexeme too large for a double) and a text holding a lone surrogate,
// which has no UTF-8 form; RecursionExhausted beyond the writers' depth.
std::string canonical(const Json& value);

}  // namespace brindlecoast::core
