#pragma once
// Lossless compaction of repetitive text and of JSON record arrays, their
// bounded decoder, and the two questions about the latest user text that
// decide whether records may be reshaped and which values must stay whole.
//
// Every encoder here is a router candidate: it proves its own round trip
// through decode() and refuses (core::InvalidValue) instead of offering an
// envelope that would not restore its input exactly. Lengths, prefixes and
// limits count code points, never bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"

namespace brindlecoast::service::optimizer::compact {

using core::Json;
using standalone::codec::Encoded;

// Name of the only member of a concatenation envelope.
inline constexpr std::string_view CONCAT = "pelmora.concat";
// Row-table format tags: v2 tables keep some protected values whole.
inline constexpr std::string_view TABLE = "pelmora.rows.v1";
inline constexpr std::string_view REFERENCED_TABLE = "pelmora.rows.v2";

inline constexpr std::string_view TEXT_KIND = "text_concat_v1";
inline constexpr std::string_view TABLE_KIND = "json_compact_rows_v1";

inline constexpr std::int64_t DEFAULT_MAX_OUTPUT_CHARS = 2'000'000;

// ---- Line runs and text concatenation ---------------------------------------

// Folds back-to-back repeats, runs of lines sharing a prefix and wrapped
// stretches of one text into a concatenation envelope {"pelmora.concat":
// parts}. Returns its dumps text with kind "text_concat_v1". Throws
// InvalidValue "unsupported segmentation" (more than 20,000 pieces) or "text
// round trip mismatch".
Encoded text_candidate(std::string_view text);
// What a caller may know of the text already, read instead of computed
// again: its lines (core::pychars::split_lines(text)) and its length in
// code points.
struct KnownText {
  const std::vector<std::string_view>* lines = nullptr;
  std::optional<std::uint64_t> length;
};
// The same for such a caller.
Encoded text_candidate(std::string_view text, const KnownText& known);

// ---- Row tables --------------------------------------------------------------

// Packs the JSON text of an array of at least four records that share their
// keys in order into a row table ("pelmora.rows.v1", or "pelmora.rows.v2"
// when a protected value is kept whole). Returns its dumps text with kind
// "json_compact_rows_v1". Throws the reader's errors, or InvalidValue
// "expected object array", "ordered homogeneous keys required", "table round
// trip mismatch", or a refusal of decode().
Encoded table_candidate(std::string_view text, const std::vector<std::string>& protected_values = {});

// ---- Decoder -----------------------------------------------------------------

// Expands a concatenation envelope into its text, or a row table into its
// array of records. Every piece of output is charged against
// max_output_chars before it is built; going past it throws InvalidValue
// "expansion limit". The other refusals are InvalidValue with the messages
// "invalid expansion budget", "expected envelope", "expected parts",
// "invalid line affixes", "invalid repeat", "invalid part", "unknown compact
// format", "invalid columns", "invalid prefixes", "invalid literal values",
// "invalid rows", "row width mismatch", "invalid prefix suffix".
Json decode(const Json& envelope, std::int64_t max_output_chars = DEFAULT_MAX_OUTPUT_CHARS);
// The limit as a caller handed it over: it must be a non-negative integer
// (a boolean is not one); a limit beyond the int64 range is unlimited.
Json decode(const Json& envelope, const Json& max_output_chars);

// ---- Row-shape questions and referenced values ---------------------------------

// Encoding kinds that rewrite JSON records in another shape than their own;
// withheld for a request whose answer needs the records' own layout.
inline constexpr std::array<std::string_view, 4> RESHAPING_ENCODINGS = {
    "json_compact_rows_v1", "json_table", "json_dictionary", "json_sparse_v1"};

inline constexpr std::size_t LATEST_USER_TEXT_LIMIT = 16'384;
inline constexpr std::size_t DEFAULT_REFERENCED_VALUES_LIMIT = 128;

// The words the user last typed: the last user message (of "input", else
// "messages", else "contents") whose text holds a non-space character, cut
// to its first 16,384 code points; empty when there is none.
std::string latest_user_text(const Json& body);

// Identifier-like tokens (versions, dates, paths, codes) of the latest user
// text: distinct, sorted by code point, at most `limit` of them.
std::vector<std::string> referenced_values(const Json& body,
                                           std::size_t limit = DEFAULT_REFERENCED_VALUES_LIMIT);

// True when the latest user text is about records (`pattern`, default the
// shipped "row_shape" table) and does not ask for a computed answer
// (`computed`, default the shipped "computed_answer" table). Patterns compile
// case-insensitively; one that does not compile matches nothing.
bool requires_row_shape(const Json& body, std::optional<std::string_view> pattern = std::nullopt,
                        std::optional<std::string_view> computed = std::nullopt);

}  // namespace brindlecoast::service::optimizer::compact
