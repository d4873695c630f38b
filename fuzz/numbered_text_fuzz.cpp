// fuzz-deps: pelmora_codec
// Numbered-line gutters. As text: whatever candidate() returns decodes back
// to exactly the input. As a JSON envelope: decode() either returns at most
// its limit of characters or fails with one of our failure kinds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/numbered_text.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"

namespace {

namespace core = brindlecoast::core;
namespace numbered_text = brindlecoast::service::optimizer::numbered_text;
namespace codec = brindlecoast::standalone::codec;

constexpr std::int64_t kLimit = 20000;

void round_trip(const std::string& text) {
  std::optional<codec::Encoded> packed;
  try {
    packed = numbered_text::candidate(text);
  } catch (const core::InvalidValue&) {
    return;
  }
  const core::Json restored = codec::decode(core::strict_loads(packed->text));
  if (!restored.is_string() || restored.as_string() != text) __builtin_trap();
}

void hostile(const core::Json& envelope) {
  try {
    const core::Json out = numbered_text::decode(envelope, kLimit);
    if (!out.is_string() || core::text::length(out.as_string()) > kLimit) __builtin_trap();
  } catch (const core::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> text = core::text::decode_utf8(bytes);
  if (!text) return 0;
  round_trip(*text);
  try {
    hostile(core::strict_loads(*text));
  } catch (const core::Error&) {
  }
  return 0;
}
