#pragma once
// The structured JSON encoding: a lossless, more compact form of
// heterogeneous JSON. Arrays of four or more objects become rows against one
// shape table shared by the whole envelope; everything else keeps its
// structure, member order and number lexemes; in version 2 a long string may
// become a nested text envelope that restores it exactly.

#include <cstdint>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"

namespace brindlecoast::service::optimizer::structured {

using core::Json;
using standalone::codec::Encoded;

inline constexpr std::string_view FORMAT = "pelmora.structured.v1";
inline constexpr std::string_view STRING_FORMAT = "pelmora.structured.v2";
// The single member of a rows object, and of a text reference (version 2).
inline constexpr std::string_view RESERVED = "$pelmora_rows";
inline constexpr std::string_view TEXT_KEY = "$pelmora_text";

inline constexpr std::string_view KIND = "json_sparse_v1";
inline constexpr std::size_t NESTING_LIMIT = 64;
inline constexpr std::size_t MAX_SHAPES = 10'000;
inline constexpr std::int64_t DEFAULT_MAX_OUTPUT_CHARS = 2'000'000;

// The envelope {format, decode, shapes, data} of `value` (a value as the
// strict reader gives it). Throws InvalidValue "nesting limit" (a node deeper
// than 64) or "reserved key" (an object that uses a reserved member name).
Json encode(const Json& value, bool factor_strings = false);

// The exact value of a structured envelope. Output is charged against
// max_output_chars before it is built ("expansion limit"); the other
// refusals are InvalidValue "wrong format", "invalid shapes", "invalid shape
// keys", "nesting limit", "invalid text reference", "expected decoded
// string", "invalid rows", "invalid row", "row width"; a missing "data" is
// MissingKey. Text references are expanded through codec::decode with the
// budget left.
Json decode(const Json& envelope, std::int64_t max_output_chars = DEFAULT_MAX_OUTPUT_CHARS);
// The limit as the codec hands it over: an integer (beyond int64 means
// unlimited); anything else is WrongType.
Json decode(const Json& envelope, const Json& max_output_chars);

// Router candidate: parses `text` strictly, encodes it, proves the round trip
// and returns the envelope's dumps text with kind "json_sparse_v1" (even when
// longer than the text). Throws the reader's, encoder's or decoder's errors,
// or InvalidValue "round trip mismatch".
Encoded candidate(std::string_view text, bool factor_strings = false);

}  // namespace brindlecoast::service::optimizer::structured
