// fuzz-deps: pelmora_codec
// Hostile envelopes for the decoder: whatever the bytes, decode() either
// returns within its output limit or fails with one of the codec's failure
// kinds (core::Error); it never crashes, never throws anything else, and never
// returns more characters than the limit allows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"

namespace {

using brindlecoast::core::Json;

// Characters of texts and keys in a decoded JSON value; every one of them was
// charged against the limit.
std::uint64_t characters(const Json& value) {
  switch (value.kind()) {
    case Json::Kind::String:
      return brindlecoast::core::text::length(value.as_string());
    case Json::Kind::Array: {
      std::uint64_t n = 0;
      for (const Json& item : value.as_array()) n += characters(item);
      return n;
    }
    case Json::Kind::Object: {
      std::uint64_t n = 0;
      for (const auto& [key, member] : value.as_object()) n += brindlecoast::core::text::length(key) + characters(member);
      return n;
    }
    default:
      return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Json envelope;
  try {
    envelope = brindlecoast::core::strict_loads_bytes(bytes);
  } catch (const brindlecoast::core::Error&) {
    return 0;
  }
  // The limit comes from the input so that both roomy and tight limits occur.
  std::int64_t limit = 0;
  for (const unsigned char c : bytes) limit = (limit * 31 + c) % 20000;
  try {
    const Json decoded = brindlecoast::standalone::codec::decode(envelope, limit);
    if (characters(decoded) > static_cast<std::uint64_t>(limit)) std::abort();
  } catch (const brindlecoast::core::Error&) {
  }
  return 0;
}
