// fuzz-deps: pelmora_codec pelmora_numbered_text pelmora_logs pelmora_compact pelmora_structured pelmora_native pelmora_instructions
// Instruction dictionary. A JSON input is packed: a packed report unpacks to
// exactly the input messages. The same input is also unpacked as a hostile
// packed value: unpack() either restores within its byte limit or fails with
// one of its messages.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "brindlecoast/service/optimizer/instructions.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace instructions = brindlecoast::service::optimizer::instructions;

constexpr std::int64_t kLimit = 50000;

void round_trip(const core::Json& messages) {
  core::Json report;
  if (!fuzz::completes_unless<core::InvalidValue>([&] { report = instructions::pack(messages); })) return;
  const core::Json& representation = report.at("representation");
  if (report.at("transformed").as_bool()) {
    fuzz::expect(instructions::unpack(representation).identical(messages));
    fuzz::expect(report.at("output_tokens").as_int() < report.at("input_tokens").as_int());
  } else {
    fuzz::expect(representation.identical(messages));
  }
}

void hostile(const core::Json& value) {
  fuzz::completes_unless<core::InvalidValue>([&] {
    fuzz::expect(core::dumps(instructions::unpack(value, kLimit)).size() <= static_cast<std::size_t>(kLimit));
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> text = fuzz::text_of(fuzz::bytes_of(data, size));
  if (!text) return 0;
  const auto value = fuzz::json_of_text(*text);
  if (!value) return 0;
  round_trip(*value);
  hostile(*value);
  return 0;
}
