// fuzz-deps: pelmora_codec
// Hostile request bodies for the walk over tool outputs and the exactness
// tests: whatever the bytes, text_slots, transform, latest_user_turn and
// requires_verbatim either answer or fail with one of the codec's failure
// kinds (core::Error); they never crash and never change the caller's body.
// Every slot handed out holds a string, and a transform whose encoder hands
// every text back unchanged returns a copy identical to the body. The raw
// bytes also go to shell_source_path as a command.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"

namespace {

namespace codec = brindlecoast::standalone::codec;
using brindlecoast::core::Json;

void walk(Json& body, bool source_only) {
  try {
    codec::TextSlots slots = codec::text_slots(body, {.start_index = 0, .source_only = source_only});
    while (auto slot = slots.next()) {
      if (!slot->container->at(slot->member).is_string()) std::abort();
      if (source_only != slot->path.has_value()) std::abort();
      slot->text() += "!";  // the consumer may rewrite between requests
    }
  } catch (const brindlecoast::core::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto command = brindlecoast::core::text::decode_utf8(bytes)) {
    (void)codec::shell_source_path(Json(*command), codec::code_suffixes());
  }
  Json body;
  try {
    body = brindlecoast::core::strict_loads_bytes(bytes);
  } catch (const brindlecoast::core::Error&) {
    return 0;
  }
  const Json pristine = body;
  try {
    (void)codec::latest_user_turn(body);
    (void)codec::requires_verbatim(body);
    (void)codec::requires_verbatim_history(body);
  } catch (const brindlecoast::core::Error&) {
  }
  try {
    codec::TransformOptions options;
    options.encoder = [](std::string_view text) { return codec::Encoded{std::string(text), "same"}; };
    options.source_encoder = [](std::string_view text, std::string_view) {
      return codec::Encoded{std::string(text), "same"};
    };
    options.prioritize_large = size % 2 == 1;
    codec::TransformResult result = codec::transform(body, options);
    if (result.body && !result.body->identical(pristine)) std::abort();
  } catch (const brindlecoast::core::Error&) {
  }
  if (!body.identical(pristine)) std::abort();
  Json walked = body;
  walk(walked, false);
  walk(walked, true);
  return 0;
}
