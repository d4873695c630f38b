// fuzz-deps: pelmora_codec pelmora_numbered_text pelmora_logs pelmora_compact pelmora_structured pelmora_native
// Log transport. As text: whatever transport_candidate() returns decodes back
// to exactly the input; the strict reader's failures may pass through. As a
// JSON envelope: decode_transport() either returns at most its limit of
// characters or fails with one of our failure kinds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "brindlecoast/service/optimizer/logs.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace logs = brindlecoast::service::optimizer::logs;
namespace codec = brindlecoast::standalone::codec;

constexpr std::int64_t kLimit = 20000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> text = fuzz::text_of(fuzz::bytes_of(data, size));
  if (!text) return 0;
  const std::int64_t restore_limit = 5 * static_cast<std::int64_t>(text->size()) + 2000000;
  fuzz::expect_text_round_trip<core::InvalidValue, core::RecursionExhausted>(
      *text, [&] { return logs::transport_candidate(*text); },
      [&](const core::Json& envelope) { return codec::decode(envelope, restore_limit); });
  if (const auto envelope = fuzz::json_of_text(*text)) {
    fuzz::expect_text_within<core::Error>(kLimit, [&] { return logs::decode_transport(*envelope, kLimit); });
  }
  return 0;
}
