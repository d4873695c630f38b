// fuzz-deps: pelmora_codec pelmora_numbered_text pelmora_logs pelmora_compact pelmora_structured pelmora_native
// The structured encoding under arbitrary JSON. For every value the strict
// reader accepts, candidate() in both versions either refuses with one of
// the encoder's or decoder's messages or offers an envelope that the codec
// decodes back to an identical value (member order, duplicates and number
// lexemes included). The same value is also fed to structured::decode as a
// hostile envelope, which must stay within its output limit and fail only
// with the failure kinds of the decoders.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "brindlecoast/service/optimizer/structured.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"
#include "fuzz_support.hpp"

namespace {

using brindlecoast::core::Json;
namespace structured = brindlecoast::service::optimizer::structured;

void round_trip(const Json& value) {
  const std::string canonical = brindlecoast::core::dumps(value);
  for (const bool factor : {false, true}) {
    try {
      const auto packed = structured::candidate(canonical, factor);
      const Json restored = brindlecoast::standalone::codec::decode(brindlecoast::core::strict_loads(packed.text),
                                                                    std::int64_t{1} << 40);
      fuzz::expect(restored.identical(value));
    } catch (const brindlecoast::core::InvalidValue& e) {
      static const std::set<std::string, std::less<>> allowed = {"nesting limit", "reserved key", "invalid shapes"};
      fuzz::expect(allowed.contains(std::string_view(e.what())));
    }
  }
}

// Own refusals, a missing "data", and whatever a nested codec decode raises
// are all failure kinds of ours.
void hostile_envelope(const Json& envelope, std::string_view bytes) {
  const std::int64_t limit = fuzz::limit_from(bytes, 5000);
  fuzz::expect_characters_within<brindlecoast::core::Error>(limit, [&] { return structured::decode(envelope, limit); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  const auto value = fuzz::json_of_bytes(bytes);
  if (!value) return 0;
  round_trip(*value);
  hostile_envelope(*value, bytes);
  return 0;
}
