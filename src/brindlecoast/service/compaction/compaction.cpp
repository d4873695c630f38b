#include "brindlecoast/service/compaction.hpp"

namespace brindlecoast::service::compaction {

std::int64_t _est(const core::Json& value) {
  const std::string text = core::dumps(value);
  // Code points: every byte that does not continue a sequence starts one (a
  // lone surrogate is one code point in its three bytes, as in Python).
  std::int64_t characters = 0;
  for (const unsigned char c : text) characters += (c & 0xC0) != 0x80;
  return static_cast<std::int64_t>(static_cast<double>(characters) / CHARS_PER_TOKEN);
}

}  // namespace brindlecoast::service::compaction
