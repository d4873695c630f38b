#pragma once
// Numbered-line gutters: file reads that carry a line-number gutter in front
// of every line (a right-aligned number and a tab, as `cat -n` writes it, or
// an arrow, as agents' file-read tools write it). The longest run of
// sequentially numbered lines is factored out byte-exactly; everything before
// and after it stays verbatim. A run whose lines spell a pretty-printed JSON
// record array is stored as a row table plus the few style facts needed to
// render it back character for character.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"

namespace brindlecoast::service::optimizer::numbered_text {

using core::Json;
using standalone::codec::Encoded;

inline constexpr std::string_view FORMAT = "pelmora.numbered_text.v1";
inline constexpr std::string_view KIND = "numbered_text_v1";
// The gutter line pattern, always applied as a full match of one line piece.
// Kept for reference and for the equivalence test; matching is hand-written.
inline constexpr std::string_view LINE = "^( *)([0-9]+)(\t|\u2192)([^\r\n]*)(\r?\n)?$";
inline constexpr std::string_view DECODE_RULE =
    "For each source line prepend its sequential line number starting at first, right-aligned to "
    "width, then separator. Keep all source whitespace. Prepend prefix and append suffix.";

inline constexpr std::size_t MAX_INPUT_BYTES = 262144;
inline constexpr std::size_t MIN_RUN_LINES = 10;
inline constexpr std::int64_t MAX_FIRST = 1000000000;
inline constexpr std::int64_t MAX_WIDTH = 32;

// Packs the longest run of at least ten sequentially numbered gutter lines.
// Returns the envelope's wire text with kind "numbered_text_v1", or nothing
// when the text does not take this encoding; `refusal`, when given, then
// names why: "numbered text limit" (more than 262,144 UTF-8 bytes), "no
// numbered gutter", "no numbered run", "numbered roundtrip failed", "invalid
// numbered gutter" (the best run starts above 1,000,000,000 or is padded
// wider than 32), "no numbered gain". (Refusals are answers, not failures:
// the router counts them alike, and most texts are refused.) Throws
// ProofFailure when the envelope does not decode back to the text.
std::optional<Encoded> candidate(std::string_view text, std::string_view* refusal = nullptr);
// The same with the text's lines (core::pychars::split_lines(text)) from
// `lines`, asked once the text has a gutter, for a caller that may have
// split them already.
std::optional<Encoded> candidate(std::string_view text,
                                 const std::function<const std::vector<std::string_view>&()>& lines,
                                 std::string_view* refusal = nullptr);

// Restores the text of a numbered-text envelope. Throws InvalidValue
// "invalid numbered text", "invalid numbered gutter", "invalid expansion
// limit", "invalid numbered source", "expansion limit", and whatever
// decode_json_source throws.
Json decode(const Json& value, const Json& max_output_chars);
Json decode(const Json& value, std::int64_t max_output_chars = 2000000);

// Restores the source text of a JSON-source style object within `limit`
// characters. Throws InvalidValue "invalid JSON source style", "invalid
// indent", "expansion limit", the row-table decoder's failures, WrongType for
// a value the pretty rendering cannot write, RecursionExhausted when nested
// too deeply.
std::string decode_json_source(const Json& value, std::uint64_t limit);

// The `source` member for a run's source lines: a JSON-source style object
// when the lines are exactly the pretty rendering of a row table (indent 0, 1,
// 2, 4 or a tab, ASCII-escaped or not) and the object costs fewer tokens than
// the plain text; else the plain text. An invalid-input, type or nesting
// failure on the way leaves the plain text.
Json json_source(const std::string& source);

// ---- Exposed for tests -------------------------------------------------------

struct GutterLine {
  std::string_view spaces;   // group 1
  std::string_view digits;   // group 2
  std::string_view separator;  // group 3
  std::string_view content;  // group 4
  std::string_view ending;   // group 5 ("" when absent)
};
// Full match of LINE against one line piece.
bool match_line(std::string_view piece, GutterLine& out) noexcept;
// True when a line start (text start or after "\n") is followed by spaces,
// ASCII digits and a tab or arrow.
bool has_gutter(std::string_view text) noexcept;

// The pretty rendering of `value` with `indent` (0, 1, 2, 4 spaces, or -1 for
// one tab per level) and `ascii`.
std::string render_pretty(const Json& value, int indent, bool ascii);

}  // namespace brindlecoast::service::optimizer::numbered_text
