// fuzz-deps: pelmora_codec
// Log transport. As text: whatever transport_candidate() returns decodes back
// to exactly the input; the strict reader's failures may pass through. As a
// JSON envelope: decode_transport() either returns at most its limit of
// characters or fails with one of our failure kinds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/logs.hpp"
#include "brindlecoast/standalone/codec/envelopes.hpp"

namespace {

namespace core = brindlecoast::core;
namespace logs = brindlecoast::service::optimizer::logs;
namespace codec = brindlecoast::standalone::codec;

constexpr std::int64_t kLimit = 20000;

void round_trip(const std::string& text) {
  std::optional<codec::Encoded> packed;
  try {
    packed = logs::transport_candidate(text);
  } catch (const core::InvalidValue&) {
    return;
  } catch (const core::RecursionExhausted&) {
    return;
  }
  const core::Json restored = codec::decode(core::strict_loads(packed->text), 5 * static_cast<std::int64_t>(text.size()) + 2000000);
  if (!restored.is_string() || restored.as_string() != text) __builtin_trap();
}

void hostile(const core::Json& envelope) {
  try {
    const core::Json out = logs::decode_transport(envelope, kLimit);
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
