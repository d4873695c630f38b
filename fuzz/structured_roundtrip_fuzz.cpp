// fuzz-deps: pelmora_codec
// The structured encoding under arbitrary JSON. For every value the strict
// reader accepts, candidate() in both versions either refuses with one of
// the encoder's or decoder's messages or offers an envelope that the codec
// decodes back to an identical value (member order, duplicates and number
// lexemes included). The same value is also fed to structured::decode as a
// hostile envelope, which must stay within its output limit and fail only
// with the failure kinds of the decoders.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/structured.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"

namespace {

using brindlecoast::core::Json;
namespace structured = brindlecoast::service::optimizer::structured;
namespace text = brindlecoast::core::text;

std::uint64_t characters(const Json& value) {
  switch (value.kind()) {
    case Json::Kind::String:
      return text::length(value.as_string());
    case Json::Kind::Array: {
      std::uint64_t n = 0;
      for (const Json& item : value.as_array()) n += characters(item);
      return n;
    }
    case Json::Kind::Object: {
      std::uint64_t n = 0;
      for (const auto& [key, member] : value.as_object()) n += text::length(key) + characters(member);
      return n;
    }
    default:
      return 0;
  }
}

void round_trip(const Json& value) {
  const std::string canonical = brindlecoast::core::dumps(value);
  for (const bool factor : {false, true}) {
    try {
      const auto packed = structured::candidate(canonical, factor);
      const Json restored = brindlecoast::standalone::codec::decode(brindlecoast::core::strict_loads(packed.text),
                                                                    std::int64_t{1} << 40);
      if (!restored.identical(value)) std::abort();
    } catch (const brindlecoast::core::InvalidValue& e) {
      static const std::set<std::string, std::less<>> allowed = {"nesting limit", "reserved key", "invalid shapes"};
      if (!allowed.contains(std::string_view(e.what()))) std::abort();
    }
  }
}

void hostile_envelope(const Json& envelope, std::string_view bytes) {
  std::int64_t limit = 0;
  for (const unsigned char c : bytes) limit = (limit * 31 + c) % 5000;
  try {
    const Json decoded = structured::decode(envelope, limit);
    if (characters(decoded) > static_cast<std::uint64_t>(limit)) std::abort();
  } catch (const brindlecoast::core::Error&) {
    // Own refusals, a missing "data", and whatever a nested codec decode
    // raises are all failure kinds of ours.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Json value;
  try {
    value = brindlecoast::core::strict_loads_bytes(bytes);
  } catch (const brindlecoast::core::Error&) {
    return 0;
  }
  round_trip(value);
  hostile_envelope(value, bytes);
  return 0;
}
