#pragma once
// Wire JSON, exact numbers and the token estimate.

#include <cstddef>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::standalone::codec {

using core::Json;
using core::JsonArray;
using core::JsonNumber;
using core::JsonObject;

using core::dumps;
using core::strict_loads;
using core::strict_loads_bytes;
using core::strict_object;

inline constexpr std::string_view JSON_FORMAT = "morrowgather.json.v3";
inline constexpr std::string_view TEXT_FORMAT = "morrowgather.text.v3";

// RESERVED: the object keys the JSON envelope gives a meaning of its own.
inline constexpr std::string_view RESERVED_DICTIONARY_KEY = "@mg";
inline constexpr std::string_view RESERVED_TABLE_KEY = "$table";
inline bool is_reserved(std::string_view key) noexcept {
  return key == RESERVED_DICTIONARY_KEY || key == RESERVED_TABLE_KEY;
}

// Number of o200k_base tokens of `text`; special-token spellings count as
// ordinary text. The tokenizer is built on first use and kept.
std::size_t tokens(std::string_view text);

// Builds the codec's tokenizer now. Programs that use the codec call it at
// start, so a damaged tokenizer bundle stops the program before it serves
// anything and no request pays for the build. Throws what the build throws.
void initialize();

// configure_native: installs the optional native line-run accelerator
// (NATIVE_INDEX, see native_runs.hpp) for the rest of the process, replacing
// any earlier one. The library at `path` is loaded only when its SHA-256, in
// lower-case hexadecimal, is exactly `sha256`. The loader's failures reach
// the caller unchanged (IoFailure, InvalidValue "native binary checksum
// mismatch", a missing entry point) and leave the earlier accelerator in place.
void configure_native(std::string_view path, std::string_view sha256);

}  // namespace brindlecoast::standalone::codec
