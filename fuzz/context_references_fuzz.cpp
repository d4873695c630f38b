// fuzz-deps: pelmora_context_references pelmora_codec
// Context references. The input, cut at "|" into pieces, becomes a
// conversation whose tool results repeat each piece (grown past the pass's
// minimum) whole, with a changed last line and behind a new head; an input
// that is a JSON object is also taken as a body of its own. The pass never
// changes its input, fails only with the kinds it names, and whatever it
// writes decodes back to the body it was given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/service/context_references.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace refs = brindlecoast::service::context_references;

core::Json result(std::size_t n, const std::string& text) {
  const std::string id = "call_" + std::to_string(n);
  return core::Json::object(
      {{"role", "user"},
       {"content", core::Json::array({core::Json::object(
                       {{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}})})}});
}

void round_trip(const core::Json& body) {
  const core::Json before = body;
  std::optional<refs::ApplyResult> applied;
  if (!fuzz::completes_unless<core::InvalidValue, core::RecursionExhausted>([&] { applied = refs::apply(body); })) {
    fuzz::expect(body.identical(before));
    return;
  }
  fuzz::expect(body.identical(before));
  if (!applied->body) {
    fuzz::expect(applied->changes.empty());
    return;
  }
  fuzz::expect(!applied->changes.empty());
  fuzz::expect(refs::decode(*applied->body).identical(body));
}

std::string grown(const std::string& piece) {
  std::string out;
  for (std::size_t k = 0; out.size() < 1100; ++k) out += std::to_string(k) + piece + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> text = fuzz::text_of(fuzz::bytes_of(data, size));
  if (!text) return 0;
  if (const auto value = fuzz::json_of_text(*text); value && value->is_object()) round_trip(*value);
  core::JsonArray messages{core::Json::object({{"role", "user"}, {"content", "go"}})};
  std::size_t n = 0;
  for (std::size_t at = 0; at <= text->size() && n < 32;) {
    std::size_t end = text->find('|', at);
    if (end == std::string::npos) end = text->size();
    const std::string piece = grown(text->substr(at, end - at));
    for (const std::string& t : {piece, piece, piece + "changed", "head\n" + piece}) messages.push_back(result(n++, t));
    at = end + 1;
  }
  round_trip(core::Json::object({{"model", "m"}, {"messages", core::Json(std::move(messages))}}));
  return 0;
}
