// fuzz-deps: pelmora_codec pelmora_numbered_text pelmora_logs pelmora_compact pelmora_structured pelmora_native pelmora_phrases
// Phrase dictionary: whatever candidate() returns decodes back to exactly the
// input, and the portable ranking keeps its contract (at most 96 distinct
// phrases of 24 to 512 characters, in order of falling score).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "brindlecoast/service/optimizer/phrases.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace phrases = brindlecoast::service::optimizer::phrases;
namespace codec = brindlecoast::standalone::codec;

void ranking_contract(const std::string& text) {
  const auto ranking = phrases::portable_rank(text);
  fuzz::expect(ranking.size() <= 96);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < ranking.size(); ++i) {
    const std::size_t n = core::text::length(ranking[i].phrase);
    fuzz::expect(n >= 24 && n <= 512 && seen.insert(ranking[i].phrase).second);
    fuzz::expect(!(i > 0 && ranking[i].score > ranking[i - 1].score));
    fuzz::expect(text.find(ranking[i].phrase) != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> text = fuzz::text_of(fuzz::bytes_of(data, size));
  if (!text) return 0;
  ranking_contract(*text);
  const std::int64_t restore_limit = 4 * static_cast<std::int64_t>(size) + 2000000;
  fuzz::expect_text_round_trip<core::InvalidValue>(
      *text, [&] { return phrases::candidate(*text); },
      [&](const core::Json& envelope) { return codec::decode(envelope, restore_limit); });
  return 0;
}
