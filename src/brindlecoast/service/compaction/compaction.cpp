#include "brindlecoast/service/compaction.hpp"

#include "brindlecoast/core/clock.hpp"

namespace brindlecoast::service::compaction {

namespace {

double wall_clock() {
  return core::system_clock().wall();
}

}  // namespace

std::int64_t _est(const core::Json& value) {
  const std::string text = core::dumps(value);
  // Code points: every byte that does not continue a sequence starts one (a
  // lone surrogate is one code point in its three bytes, as in Python).
  std::int64_t characters = 0;
  for (const unsigned char c : text) characters += (c & 0xC0) != 0x80;
  return static_cast<std::int64_t>(static_cast<double>(characters) / CHARS_PER_TOKEN);
}

Compactor::Compactor(double ttl_seconds) : ttl(ttl_seconds) {}

Entry* Compactor::_get(const std::string& scope, double now) {
  auto found = state.find(scope);
  if (found == state.end()) return nullptr;
  if (now - found->second.seen > ttl) {
    state.erase(found);
    return nullptr;
  }
  return &found->second;
}

bool Compactor::compacting(const std::string& scope, std::optional<double> now) {
  const double at = now ? *now : wall_clock();
  std::lock_guard guard(lock);
  const Entry* entry = _get(scope, at);
  return entry != nullptr && entry->covered != 0;
}

}  // namespace brindlecoast::service::compaction
