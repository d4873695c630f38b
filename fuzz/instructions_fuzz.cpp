// fuzz-deps: pelmora_codec
// Instruction dictionary. A JSON input is packed: a packed report unpacks to
// exactly the input messages. The same input is also unpacked as a hostile
// packed value: unpack() either restores within its byte limit or fails with
// one of its messages.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/instructions.hpp"

namespace {

namespace core = brindlecoast::core;
namespace instructions = brindlecoast::service::optimizer::instructions;

constexpr std::int64_t kLimit = 50000;

void round_trip(const core::Json& messages) {
  core::Json report;
  try {
    report = instructions::pack(messages);
  } catch (const core::InvalidValue&) {
    return;
  }
  const core::Json& representation = report.at("representation");
  if (report.at("transformed").as_bool()) {
    if (!instructions::unpack(representation).identical(messages)) __builtin_trap();
    if (report.at("output_tokens").as_int() >= report.at("input_tokens").as_int()) __builtin_trap();
  } else if (!representation.identical(messages)) {
    __builtin_trap();
  }
}

void hostile(const core::Json& value) {
  try {
    const core::Json out = instructions::unpack(value, kLimit);
    if (core::dumps(out).size() > static_cast<std::size_t>(kLimit)) __builtin_trap();
  } catch (const core::InvalidValue&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> text = core::text::decode_utf8(bytes);
  if (!text) return 0;
  core::Json value;
  try {
    value = core::strict_loads(*text);
  } catch (const core::Error&) {
    return 0;
  }
  round_trip(value);
  hostile(value);
  return 0;
}
