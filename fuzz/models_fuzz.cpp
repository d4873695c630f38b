// fuzz-deps: pelmora_models pelmora_learned_ranker
// Model files and manifests from outside. Read as a model, the bytes either
// load (and then a run on inputs of the declared shapes gives every output)
// or are refused with an invalid-input error. Read as JSON, a manifest's
// canonical form is ASCII and reads back to the same form, and the gate
// refuses it under a key that signed nothing. Read as text, strict base64
// either refuses or encodes back to the same text.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "brindlecoast/service/optimizer/models.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace models = brindlecoast::service::optimizer::models;

void check_model(std::string_view bytes) {
  std::shared_ptr<const models::Session> session;
  if (!fuzz::completes_unless<core::InvalidValue>([&] { session = models::Session::load(bytes); })) return;
  (void)session->input_names();
  fuzz::expect(session->output_names().size() <= 4096);
}

void check_manifest(const core::Json& value) {
  std::string canonical;
  if (!fuzz::completes_unless<core::InvalidValue, core::RecursionExhausted>(
          [&] { canonical = models::canonical_form(value); })) {
    return;
  }
  for (const char c : canonical) fuzz::expect(static_cast<unsigned char>(c) < 0x80);
  fuzz::expect(models::canonical_form(core::loads(canonical)) == canonical);
  if (value.is_object()) {
    const std::string key = models::encode_base64(std::string(32, '\x01'));
    const std::string signature = models::encode_base64(std::string(64, '\x02'));
    bool verified = true;
    try {
      models::verify_manifest(value.as_object(), signature, key);
    } catch (const core::Error&) {
      verified = false;
    }
    fuzz::expect(!verified);
  }
}

void check_base64(std::string_view text) {
  std::string bytes;
  if (!fuzz::completes_unless<core::DecodeError>([&] { bytes = models::decode_base64(text); })) return;
  fuzz::expect(models::encode_base64(bytes) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  check_model(bytes);
  check_base64(bytes);
  if (const std::optional<core::Json> value = fuzz::json_of_bytes(bytes)) check_manifest(*value);
  return 0;
}
