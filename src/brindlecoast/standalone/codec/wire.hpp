#pragma once
// Wire JSON, exact numbers and the token estimate.

#include <cstddef>
#include <memory>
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

// tokens(text) when it is below `stop`; otherwise some number of at least
// `stop`, counting no further than needed to know. For a comparison whose
// other side is known ("fewer tokens than this?"), so the losing side is
// not counted to its end.
std::size_t tokens_below(std::string_view text, std::size_t stop);

// tokens_below for a text that is weighed once and most likely thrown away
// (a candidate encoding): answered from the open scope when it holds the
// text, else counted without keeping it there. keep_tokens() then hands the
// scope the exact count of the one that is kept, so that later questions
// about it are answered from the scope.
std::size_t tokens_below_unkept(std::string_view text, std::size_t stop);
void keep_tokens(std::string_view text, std::size_t count);

// tokens(a) < tokens(b), counting the shorter text whole and the other only
// as far as needed.
bool fewer_tokens(std::string_view a, std::string_view b);

// tokens(text) > bound, counting only as far as needed (false for NaN).
bool more_tokens_than(std::string_view text, double bound);

// Token counts shared by the steps of one unit of work (a transform, an
// optimize call, an encode_text call): while a scope is open on a thread,
// every text of kScopeMinBytes or more is counted once, and counted again
// from the scope, found by its content (a hash, then the bytes themselves).
// A count that stopped early is kept with where it stopped, so a later
// question goes on from there. A scope opened inside another joins it. At
// most kScopeEntries texts of at most kScopeBytes together are kept, the
// oldest dropped first.
class TokenScope {
 public:
  static constexpr std::size_t kScopeMinBytes = 512;
  static constexpr std::size_t kScopeEntries = 4096;
  static constexpr std::size_t kScopeBytes = std::size_t{8} << 20;

  TokenScope();
  ~TokenScope();
  TokenScope(const TokenScope&) = delete;
  TokenScope& operator=(const TokenScope&) = delete;

  // Texts held by the calling thread's open scope (0 when none is open),
  // and their bytes.
  static std::size_t held() noexcept;
  static std::size_t held_bytes() noexcept;

  struct Counts;

 private:
  std::unique_ptr<Counts> counts_;  // the outermost scope's; null in a joined one
};

namespace testing {
// While one is alive, tokens(), tokens_below() and the helpers above count
// every text whole with the tokenizer's plain count: no piece table, no
// scope, no early stop. The computation every shortcut must agree with, for
// tests that compare the two; process-wide, so no other thread may count
// while one is made or dropped.
class PlainCounting {
 public:
  PlainCounting();
  ~PlainCounting();
  PlainCounting(const PlainCounting&) = delete;
  PlainCounting& operator=(const PlainCounting&) = delete;
};
}  // namespace testing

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
