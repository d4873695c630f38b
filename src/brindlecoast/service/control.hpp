#pragma once
// Tenant records of the control plane: versioned, sealed, expiring values
// kept per tenant, kind and key. This header holds the pieces that other
// modules use on their own: the sorted-key JSON form in which record values
// are stored and digested, and the record key rule.

#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::control {

// The digest form of a JSON value: object members sorted by name (code
// point order), no white space, non-ASCII written as itself, strings escaped
// as the wire writer escapes them. Integers are written in full; a double by
// its shortest round-trip text ("2.0", "0.0001", "1e+16", "1e-05", "-0.0").
// A JsonNumber lexeme counts as the floating-point number it reads as, so
// 1.50 and 1.5 give the same text. Throws InvalidValue for NaN, infinities
// (also a lexeme too large for a double) and a text holding a lone surrogate,
// which has no UTF-8 form; RecursionExhausted beyond the writers' depth.
std::string canonical(const core::Json& value);

// True when `key` obeys the record key rule: 1 to 128 characters, each an
// ASCII letter, digit, '_', '.', ':' or '-'.
bool is_identifier(std::string_view key) noexcept;

}  // namespace brindlecoast::service::control
