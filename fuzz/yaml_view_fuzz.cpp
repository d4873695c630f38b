// fuzz-deps: pelmora_config_views
// The YAML view over outside text: it refuses with one of its own failures
// or returns a record that carries the text unchanged, with a tree of at
// most 100,000 node visits, 64 levels deep, whose offsets lie inside the
// text (in code points) and never end before they start. Never a crash or a
// runaway, however deep the nesting or long the alias chains.

#include <cstddef>
#include <cstdint>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/config_views.hpp"
#include "fuzz_support.hpp"

namespace {

namespace cv = brindlecoast::service::optimizer::config_views;

std::size_t nodes(const fuzz::core::Json& node, std::size_t depth, std::int64_t length) {
  fuzz::expect(depth <= cv::MAX_DEPTH);
  const std::int64_t start = node.at("source_start").as_int();
  const std::int64_t end = node.at("source_end").as_int();
  fuzz::expect(0 <= start && start <= end && end <= length);
  std::size_t n = 1;
  if (const auto* entries = node.find("entries")) {
    for (const auto& entry : entries->as_array()) {
      n += nodes(entry.at("key"), depth + 1, length) + nodes(entry.at("value"), depth + 1, length);
    }
  } else if (const auto* items = node.find("items")) {
    for (const auto& item : items->as_array()) n += nodes(item, depth + 1, length);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(fuzz::bytes_of(data, size));
  if (!text) return 0;
  fuzz::core::JsonObject record;
  if (fuzz::completes_unless<cv::ConfigViewError>([&] { record = cv::yaml_view(*text); })) {
    fuzz::expect(record.at("text").as_string() == *text);
    const auto length = static_cast<std::int64_t>(fuzz::core::text::length(*text));
    fuzz::expect(nodes(record.at("tree"), 0, length) <= cv::MAX_NODES);
  }
  return 0;
}
