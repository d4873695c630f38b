// fuzz-deps: pelmora_codec pelmora_numbered_text pelmora_logs pelmora_compact pelmora_structured pelmora_native
// Numbered-line gutters. As text: whatever candidate() returns decodes back
// to exactly the input. As a JSON envelope: decode() either returns at most
// its limit of characters or fails with one of our failure kinds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "brindlecoast/service/optimizer/numbered_text.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace numbered_text = brindlecoast::service::optimizer::numbered_text;
namespace codec = brindlecoast::standalone::codec;

constexpr std::int64_t kLimit = 20000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> text = fuzz::text_of(fuzz::bytes_of(data, size));
  if (!text) return 0;
  fuzz::expect_text_round_trip<core::InvalidValue>(
      *text, [&] { return numbered_text::candidate(*text); },
      [](const core::Json& envelope) { return codec::decode(envelope); });
  if (const auto envelope = fuzz::json_of_text(*text)) {
    fuzz::expect_text_within<core::Error>(kLimit, [&] { return numbered_text::decode(*envelope, kLimit); });
  }
  return 0;
}
