#pragma once
// An exact, recoverable dictionary of repeated blocks in a list of system and
// developer instruction messages. Every content string is split into pieces
// at blank lines; pieces of at least 24 characters that occur twice or more
// anywhere in the list go into one dictionary, and each message becomes a
// frame whose content lists literal strings and references. Nothing is
// deleted, moved between messages or re-roled: unpack gives every message
// back exactly, metadata members in place.

#include <cstdint>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::instructions {

using core::Json;

inline constexpr std::string_view FORMAT = "pelmora.instructions.v1";
inline constexpr std::size_t MAX_MESSAGES = 1000;
inline constexpr std::size_t MAX_INPUT_BYTES = 2000000;
inline constexpr std::size_t MIN_PIECE_CHARS = 24;
inline constexpr std::size_t MAX_ENTRIES = 10000;
inline constexpr std::size_t MAX_PARTS = 100000;
inline constexpr std::int64_t DEFAULT_MAX_BYTES = 2000000;

// Packs `messages` (validated here) and returns the pack report
// {transformed, representation, input_tokens, output_tokens}; the packed
// value is used only when its wire text costs strictly fewer tokens. Throws
// InvalidValue "invalid instruction messages", "explicit system/developer
// text instructions required", "instruction size limit", "instruction
// dictionary limit", "instruction round-trip failure"; unpack's failures in
// the round-trip check and the wire writer's refusals pass through.
Json pack(const Json& messages);

// Restores the messages of a packed value within `max_bytes` UTF-8 bytes.
// Throws InvalidValue "invalid instruction format", "invalid dictionary",
// "dictionary size limit", "invalid frames", "invalid frame", "instruction
// part limit", "invalid instruction reference", "instruction expansion
// limit", "instruction output limit".
Json unpack(const Json& value, std::int64_t max_bytes = DEFAULT_MAX_BYTES);

// The pieces of one content string: split at every "\n[ \t]*\n", each
// delimiter kept as a piece of its own (2k+1 pieces for k delimiters).
std::vector<std::string_view> split_pieces(std::string_view content);

}  // namespace brindlecoast::service::optimizer::instructions
