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

// Sentences and lines of a text for the repeat folding: a piece takes its
// first character whatever it is, then ends after '.', '!' or '?' followed
// by white space or the end, after a newline, or at the end of the text.
// Throws InvalidValue "unsupported segmentation" past 20,000 pieces, and
// core::text::next's failure on a truncated character.
std::vector<std::string_view> segment(std::string_view text);

// The pieces with back-to-back repeats of blocks of 1 to 16 pieces folded
// into {"repeat": count, "text": block} parts where that saves more than a
// repeat part costs (the widest gain, the narrower block among equals);
// the other pieces joined into literal strings.
std::vector<core::Json> fold_repeats(const std::vector<std::string_view>& pieces);

// A line-affix part of a concatenation: {"line_prefix": prefix,
// "line_suffix": suffix, "lines": the middles, "trailing_newline": ...}
// (members in this order; the last one only when not Absent). Every line
// starts with `prefix` and ends with `suffix`, which do not overlap in it.
enum class TrailingNewline { Absent, False, True };
struct LineAffixes {
  std::string_view prefix;
  std::string_view suffix;
  const std::vector<std::string_view>& lines;
  TrailingNewline trailing;

  // Line k without its prefix and suffix.
  std::string_view middle(std::size_t k) const;
};
// The part as a value.
core::Json build(const LineAffixes& part);
// Appends core::dumps(build(part)) to `out` (same bytes, same failures)
// without building the value.
void append_wire(std::string& out, const LineAffixes& part);

// The line-run factoring of one literal stretch of a concatenation: literal
// strings and line-run parts whose texts, joined, give back `text`.
std::vector<core::Json> factor_line_runs(std::string_view text);

}  // namespace brindlecoast::service::optimizer::detail
