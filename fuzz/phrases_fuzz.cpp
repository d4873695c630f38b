// fuzz-deps: pelmora_codec
// Phrase dictionary: whatever candidate() returns decodes back to exactly the
// input, and the portable ranking keeps its contract (at most 96 distinct
// phrases of 24 to 512 characters, in order of falling score).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/phrases.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"

namespace {

namespace core = brindlecoast::core;
namespace phrases = brindlecoast::service::optimizer::phrases;
namespace codec = brindlecoast::standalone::codec;

void ranking_contract(const std::string& text) {
  const auto ranking = phrases::portable_rank(text);
  if (ranking.size() > 96) __builtin_trap();
  std::set<std::string> seen;
  for (std::size_t i = 0; i < ranking.size(); ++i) {
    const std::size_t n = core::text::length(ranking[i].phrase);
    if (n < 24 || n > 512 || !seen.insert(ranking[i].phrase).second) __builtin_trap();
    if (i > 0 && ranking[i].score > ranking[i - 1].score) __builtin_trap();
    if (text.find(ranking[i].phrase) == std::string::npos) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> text = core::text::decode_utf8(bytes);
  if (!text) return 0;
  ranking_contract(*text);
  std::optional<codec::Encoded> packed;
  try {
    packed = phrases::candidate(*text);
  } catch (const core::InvalidValue&) {
    return 0;
  }
  const core::Json restored = codec::decode(core::strict_loads(packed->text), 4 * static_cast<std::int64_t>(size) + 2000000);
  if (!restored.is_string() || restored.as_string() != *text) __builtin_trap();
  return 0;
}
