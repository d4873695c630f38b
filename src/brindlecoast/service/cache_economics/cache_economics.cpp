/*
 * Counts the leading messages needed to cover guard_fraction of the cached tokens left after the
 * prefix. With 1000 cached, 200 of prefix and 0.5, the target is 400, so counts of 150 and 300
 * return 2.
 */
#include "brindlecoast/service/cache_economics.hpp"

#include <algorithm>

namespace brindlecoast::service::cache_economics {

std::size_t freeze_boundary(std::span<const core::Json> messages, std::int64_t cached_tokens,
                            const std::function<std::int64_t(const core::Json&)>& count_tokens,
                            double guard_fraction, std::int64_t prefix_tokens) {
  if (cached_tokens <= 0 || messages.empty()) return 0;
  const std::int64_t warm = std::max<std::int64_t>(0, cached_tokens - std::max<std::int64_t>(0, prefix_tokens));
  const double target = static_cast<double>(warm) * guard_fraction;
  if (target <= 0) return 0;
  double total = 0;
  for (std::size_t k = 0; k < messages.size(); ++k) {
    total += static_cast<double>(std::max<std::int64_t>(0, count_tokens(messages[k])));
    if (total >= target) return k + 1;
  }
  // All messages together stay below the target, so the whole list counts.
  return messages.size();
}

}  // namespace brindlecoast::service::cache_economics
