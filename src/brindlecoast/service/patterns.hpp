#pragma once
// Pattern tables: the heuristic tables that travel on a tenant's policy
// (which suffixes code elision understands, when row folding is withdrawn,
// the verbosity ladder, effort steps), with the shipped defaults.

#include <cstddef>
#include <cstdint>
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
// (an empty object for an empty value). Throws InvalidValue with the rule's
// message.
core::JsonObject validate(const core::Json& value);

// The effective tables: the shipped ones with every table the policy gives
// put in place whole, in the member order of conservative(). Fails as
// validate() does.
core::JsonObject resolve(const core::Json& value = core::Json());

// The case-insensitive compiled form of `pattern`, built once per process
// and kept for its life. A pattern that does not compile becomes one that
// matches nothing. Never fails; safe from any thread.
const core::Regex& compiled(std::string_view pattern);

}  // namespace brindlecoast::service::patterns
