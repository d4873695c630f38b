// fuzz-deps: pelmora_codec pelmora_numbered_text pelmora_logs pelmora_compact pelmora_structured pelmora_native
// Hostile envelopes for the decoder: whatever the bytes, decode() either
// returns within its output limit or fails with one of the codec's failure
// kinds (core::Error); it never crashes, never throws anything else, and never
// returns more characters than the limit allows.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  const auto envelope = fuzz::json_of_bytes(bytes);
  if (!envelope) return 0;
  const std::int64_t limit = fuzz::limit_from(bytes, 20000);
  fuzz::expect_characters_within<brindlecoast::core::Error>(
      limit, [&] { return brindlecoast::standalone::codec::decode(*envelope, limit); });
  return 0;
}
