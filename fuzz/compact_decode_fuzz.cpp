// fuzz-deps: pelmora_codec pelmora_numbered_text pelmora_logs pelmora_compact pelmora_structured pelmora_native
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
#include <set>
#include <string>
#include <string_view>

#include "brindlecoast/service/optimizer/compact.hpp"
#include "fuzz_support.hpp"

namespace {

using brindlecoast::core::Json;
namespace compact = brindlecoast::service::optimizer::compact;
namespace text = brindlecoast::core::text;

const std::set<std::string, std::less<>>& decoder_messages() {
  static const std::set<std::string, std::less<>> messages = {
      "invalid expansion budget", "expected envelope",     "expected parts",          "invalid line affixes",
      "invalid repeat",           "invalid part",          "unknown compact format",  "invalid columns",
      "invalid prefixes",         "invalid literal values", "invalid rows",           "row width mismatch",
      "invalid prefix suffix",    "expansion limit"};
  return messages;
}

void hostile_envelope(std::string_view bytes) {
  const auto envelope = fuzz::json_of_bytes(bytes);
  if (!envelope) return;
  const std::int64_t limit = fuzz::limit_from(bytes, 5000);
  try {
    fuzz::expect(fuzz::characters(compact::decode(*envelope, limit)) <= static_cast<std::uint64_t>(limit));
  } catch (const brindlecoast::core::InvalidValue& e) {
    fuzz::expect(decoder_messages().contains(std::string_view(e.what())));
  }
}

void text_round_trip(std::string_view bytes) {
  const auto input = text::decode_utf8(bytes, true);
  if (!input) return;
  try {
    const auto packed = compact::text_candidate(*input);
    const Json restored = compact::decode(brindlecoast::core::strict_loads(packed.text));
    fuzz::expect(restored.is_string() && restored.as_string() == *input);
  } catch (const brindlecoast::core::InvalidValue& e) {
    // Only a text of too many pieces may be refused.
    fuzz::expect(std::string_view(e.what()) == "unsupported segmentation");
  }
}

void table_round_trip(std::string_view bytes) {
  const auto value = fuzz::json_of_bytes(bytes);
  if (!value) return;
  const std::string canonical = brindlecoast::core::dumps(*value);
  try {
    const auto packed = compact::table_candidate(canonical, {"a-1", "a-2", "x"});
    const Json restored = compact::decode(brindlecoast::core::strict_loads(packed.text), 100'000'000);
    fuzz::expect(restored.identical(*value));
  } catch (const brindlecoast::core::InvalidValue& e) {
    const std::string_view message(e.what());
    fuzz::expect(message == "expected object array" || message == "ordered homogeneous keys required");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::bytes_of(data + 1, size - 1);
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
