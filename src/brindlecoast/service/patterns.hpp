#pragma once
// Pattern tables: the heuristic tables that travel on a tenant's policy
// (which suffixes code elision understands, when row folding is withdrawn,
// the verbosity ladder, effort steps), with the shipped defaults.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/regex.hpp"

namespace brindlecoast::service::patterns {

inline constexpr std::size_t MAX_PATTERN_CHARS = 2000;
inline constexpr std::size_t MAX_LIST_ITEMS = 256;
inline constexpr std::size_t MAX_ITEM_CHARS = 200;

// Tenant patterns are written by an operator but run on request text, so a
// pattern that backtracks badly must not be able to stall a request: each
// match attempt is bounded, and an attempt that hits the bound counts as no
// match.
inline constexpr core::MatchLimits PATTERN_LIMITS{.match_limit = 20000, .depth_limit = 2000};

// CONSERVATIVE: all eleven shipped tables, in their fixed member order.
const core::JsonObject& conservative();

// Checks a policy's optimizer_patterns value and returns a shallow copy of it
// (an empty object for an empty value). Throws InvalidValue with the
// message of the failed check.
core::JsonObject validate(const core::Json& value);

// The effective tables: the shipped ones with every table the policy gives
// put in place whole, in the member order of conservative(). Fails as
// validate() does.
core::JsonObject resolve(const core::Json& value = core::Json());

// The case-insensitive compiled form of `pattern`. A pattern that does not
// compile becomes one that matches nothing. Never fails; safe from any
// thread. Compiled forms are kept in one process-wide cache bounded by
// entries and bytes (least recently used out), since tenants choose the
// patterns: the returned pointer stays valid for as long as it is held, even
// after its entry is evicted.
std::shared_ptr<const core::Regex> compiled(std::string_view pattern);

struct CacheLimits {
  std::size_t entries = 1024;
  // Pattern text plus PCRE2's compiled and JIT code, for all three forms a
  // Regex may compile.
  std::size_t bytes = 32u << 20;
};

struct CacheStats {
  std::size_t entries = 0;
  std::size_t bytes = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
};

// Sets the cache's bounds (the runtime context does, at start-up), evicting
// at once what no longer fits.
void configure_cache(const CacheLimits& limits);
CacheStats cache_stats();

}  // namespace brindlecoast::service::patterns
