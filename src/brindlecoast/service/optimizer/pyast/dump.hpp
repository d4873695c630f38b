#pragma once
// A syntax tree as JSON, field for field in Python's order, for tests and
// the developer tools that compare trees with Python's own.
//
// {"_type": "Name", "id": "x", "ctx": "Load", "lineno": 1, ...}: every
// node an object with its kind under "_type", then its fields in order,
// then its positions (on the kinds Python gives positions). Operators and
// contexts are their names. Constant values: null, true and false; a string
// as a JSON string; {"bytes": hex}; {"int": "0x..."} (hexadecimal of the
// value); {"float": hex} and {"complex": hex} (the IEEE-754 bits of the
// value, big-endian); {"ellipsis": true}.
//
// The printer keeps no recursion of its own: a tree of any depth prints in
// constant stack, and one deeper than kMaxDepth (parse() returns none) is
// refused with core::RecursionExhausted, as the parser refuses it.

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/pyast.hpp"

namespace brindlecoast::service::optimizer::pyast {

core::Json dump(const Node& node, bool positions = true);

// The value of an integer literal (digits in `base`) in lower-case
// hexadecimal with the "0x" prefix.
std::string int_to_hex(std::string_view digits, int base);

}  // namespace brindlecoast::service::optimizer::pyast
