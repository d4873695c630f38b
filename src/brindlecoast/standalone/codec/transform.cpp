#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"

namespace brindlecoast::standalone::codec {

namespace {

class Pass {
 public:
  Pass(Json& copy, const TransformOptions& options, bool source, TransformResult& result)
      : copy_(copy), options_(options), source_(source), result_(result) {}

  void run() {
    TextSlots walk(copy_, SlotOptions{options_.protected_tools, options_.start_index, source_,
                                      options_.skip_indices});
    if (!options_.prioritize_large) {
      // Each slot is encoded the moment the walk finds it; no list is built.
      while (auto slot = walk.next()) apply(*slot);
      return;
    }
    std::vector<std::pair<std::size_t, TextSlot>> slots;
    while (auto slot = walk.next()) {
      std::size_t length = core::text::length(slot->text());
      slots.emplace_back(length, std::move(*slot));
    }
    std::stable_sort(slots.begin(), slots.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& entry : slots) apply(entry.second);
  }

 private:
  void apply(const TextSlot& slot) {
    std::string& text = slot.text();
    Encoded encoded = source_ ? options_.source_encoder(text, *slot.path) : encode(text);
    if (!encoded.kind || encoded.kind->empty()) return;
    const std::size_t before = encoded.before_tokens ? *encoded.before_tokens : tokens(text);
    const std::size_t after = encoded.after_tokens ? *encoded.after_tokens : tokens(encoded.text);
    // The change record names no location: what changed is in the body.
    result_.changes.push_back(Json::object({{"encoding", Json(*encoded.kind)},
                                            {"before_tokens", Json(before)},
                                            {"after_tokens", Json(after)}}));
    result_.positions.push_back(slot.index);
    text = std::move(encoded.text);
  }

  Encoded encode(std::string_view text) const {
    if (options_.encoder) return options_.encoder(text);
    // A text that stays as it is comes back as no change, without a copy.
    std::optional<Encoded> changed = encode_text_change(text);
    return changed ? std::move(*changed) : Encoded{};
  }

  Json& copy_;
  const TransformOptions& options_;
  bool source_;
  TransformResult& result_;
};

}  // namespace

TransformResult transform(const Json& body, const TransformOptions& options) {
  TransformResult result;
  if (requires_verbatim(body)) return result;
  // A changed text was counted by its encoder already, and its new text
  // most likely too; the change record takes those counts.
  const TokenScope counts;
  result.body = body;
  Pass(*result.body, options, false, result).run();
  if (options.source_encoder) Pass(*result.body, options, true, result).run();
  return result;
}

}  // namespace brindlecoast::standalone::codec
