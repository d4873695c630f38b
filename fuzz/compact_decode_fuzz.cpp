// fuzz-deps: pelmora_codec
// The compact unit under hostile input. The first byte picks the check:
//   0: the bytes as an envelope for compact::decode — it returns within its
//      output limit or fails with one of its own messages, nothing else;
//   1: the bytes as a text for text_candidate — whatever it offers decodes
//      back to exactly that text;
//   2: the bytes as JSON for table_candidate — whatever it offers decodes
//      back to records identical to the input.
// Never a crash, never output beyond the limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/compact.hpp"

namespace {

using brindlecoast::core::Json;
namespace compact = brindlecoast::service::optimizer::compact;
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

const std::set<std::string, std::less<>>& decoder_messages() {
  static const std::set<std::string, std::less<>> messages = {
      "invalid expansion budget", "expected envelope",     "expected parts",          "invalid line affixes",
      "invalid repeat",           "invalid part",          "unknown compact format",  "invalid columns",
      "invalid prefixes",         "invalid literal values", "invalid rows",           "row width mismatch",
      "invalid prefix suffix",    "expansion limit"};
  return messages;
}

void hostile_envelope(std::string_view bytes) {
  Json envelope;
  try {
    envelope = brindlecoast::core::strict_loads_bytes(bytes);
  } catch (const brindlecoast::core::Error&) {
    return;
  }
  std::int64_t limit = 0;
  for (const unsigned char c : bytes) limit = (limit * 31 + c) % 5000;
  try {
    const Json decoded = compact::decode(envelope, limit);
    if (characters(decoded) > static_cast<std::uint64_t>(limit)) std::abort();
  } catch (const brindlecoast::core::InvalidValue& e) {
    if (!decoder_messages().contains(std::string_view(e.what()))) std::abort();
  }
}

void text_round_trip(std::string_view bytes) {
  const auto input = text::decode_utf8(bytes, true);
  if (!input) return;
  try {
    const auto packed = compact::text_candidate(*input);
    const Json restored = compact::decode(brindlecoast::core::strict_loads(packed.text));
    if (!restored.is_string() || restored.as_string() != *input) std::abort();
  } catch (const brindlecoast::core::InvalidValue& e) {
    // Only a text of too many pieces may be refused.
    if (std::string_view(e.what()) != "unsupported segmentation") std::abort();
  }
}

void table_round_trip(std::string_view bytes) {
  Json value;
  try {
    value = brindlecoast::core::strict_loads_bytes(bytes);
  } catch (const brindlecoast::core::Error&) {
    return;
  }
  const std::string canonical = brindlecoast::core::dumps(value);
  try {
    const auto packed = compact::table_candidate(canonical, {"a-1", "a-2", "x"});
    const Json restored = compact::decode(brindlecoast::core::strict_loads(packed.text), 100'000'000);
    if (!restored.identical(value)) std::abort();
  } catch (const brindlecoast::core::InvalidValue& e) {
    const std::string_view message(e.what());
    if (message != "expected object array" && message != "ordered homogeneous keys required") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      hostile_envelope(bytes);
      break;
    case 1:
      text_round_trip(bytes);
      break;
    default:
      table_round_trip(bytes);
      break;
  }
  return 0;
}
