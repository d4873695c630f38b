#pragma once
// Prompt-cache economics: where a provider's warm prompt prefix most likely
// ends. A client in cache mode without a durable session has only the
// provider's own count of cached tokens from its last turn to go by; every
// message before the boundary is left untouched, so the cached prefix goes
// out byte for byte as before.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::cache_economics {

// The number of leading messages to freeze. `cached_tokens` is the
// provider's count for the whole prompt; `prefix_tokens`, what of it the
// blocks beside the messages (system, instructions, tools) take, comes off
// first, and `guard_fraction` keeps the boundary inside the warm zone. Walks
// the messages adding `count_tokens` of each (negative counts add nothing)
// and returns the position after the message at which the total reaches the
// target; every message when it never does; 0 when nothing is cached or the
// target is not positive.
std::size_t freeze_boundary(std::span<const core::Json> messages, std::int64_t cached_tokens,
                            const std::function<std::int64_t(const core::Json&)>& count_tokens,
                            double guard_fraction = 0.9, std::int64_t prefix_tokens = 0);

}  // namespace brindlecoast::service::cache_economics
