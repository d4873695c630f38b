#pragma once
// Internals shared by the compact and structured units: the exact length of a
// value's wire text and the line-run factoring (their decoders' budget is in
// decode_limits.hpp). Not for use outside service/optimizer.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/decode_limits.hpp"

namespace brindlecoast::service::optimizer::detail {

// Number of code points of core::dumps(value), computed without building
// the text. Numbers other than small integers go through core::dumps, so an
// invalid lexeme or a non-finite double fails the same way.
std::size_t wire_length(const core::Json& value);
// The same for one string: its quoted, escaped form.
std::size_t string_wire_length(std::string_view text) noexcept;

// The line-run factoring of one literal stretch of a concatenation: literal
// strings and line-run parts whose texts, joined, give back `text`.
std::vector<core::Json> factor_line_runs(std::string_view text);

}  // namespace brindlecoast::service::optimizer::detail
