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
#include <string>
#include <string_view>

#include "brindlecoast/standalone/codec/transform.hpp"
#include "fuzz_support.hpp"

namespace {

namespace codec = brindlecoast::standalone::codec;
using brindlecoast::core::Json;

void walk(Json& body, bool source_only) {
  fuzz::completes_unless<brindlecoast::core::Error>([&] {
    codec::TextSlots slots = codec::text_slots(body, {.start_index = 0, .source_only = source_only});
    while (auto slot = slots.next()) {
      fuzz::expect(slot->container->at(slot->member).is_string());
      fuzz::expect(source_only == slot->path.has_value());
      slot->text() += "!";  // the consumer may rewrite between requests
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  if (auto command = fuzz::text_of(bytes)) {
    (void)codec::shell_source_path(Json(*command), codec::code_suffixes());
  }
  const auto parsed = fuzz::json_of_bytes(bytes);
  if (!parsed) return 0;
  Json body = *parsed;
  const Json pristine = body;
  fuzz::completes_unless<brindlecoast::core::Error>([&] {
    (void)codec::latest_user_turn(body);
    (void)codec::requires_verbatim(body);
    (void)codec::requires_verbatim_history(body);
  });
  fuzz::completes_unless<brindlecoast::core::Error>([&] {
    codec::TransformOptions options;
    options.encoder = [](std::string_view text) { return codec::Encoded{std::string(text), "same"}; };
    options.source_encoder = [](std::string_view text, std::string_view) {
      return codec::Encoded{std::string(text), "same"};
    };
    options.prioritize_large = size % 2 == 1;
    codec::TransformResult result = codec::transform(body, options);
    fuzz::expect(!result.body || result.body->identical(pristine));
  });
  fuzz::expect(body.identical(pristine));
  Json walked = body;
  walk(walked, false);
  walk(walked, true);
  return 0;
}
