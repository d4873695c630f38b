// fuzz-deps: pelmora_config_views
// The TOML view over outside text: it refuses with one of its own failures
// (the parser's error, the node limit) or returns a record that carries the
// text unchanged and a tree within the depth and node limits. Never a crash,
// however deep the brackets or dotted keys nest.

#include <cstddef>
#include <cstdint>

#include "brindlecoast/service/optimizer/config_views.hpp"
#include "fuzz_support.hpp"

namespace {

namespace cv = brindlecoast::service::optimizer::config_views;

std::size_t nodes(const fuzz::core::Json& node, std::size_t depth) {
  fuzz::expect(depth <= cv::MAX_DEPTH);
  std::size_t n = 1;
  if (const auto* entries = node.find("entries")) {
    for (const auto& entry : entries->as_array()) n += nodes(entry.at("value"), depth + 1);
  } else if (const auto* items = node.find("items")) {
    for (const auto& item : items->as_array()) n += nodes(item, depth + 1);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(fuzz::bytes_of(data, size));
  if (!text) return 0;
  fuzz::core::JsonObject record;
  if (fuzz::completes_unless<cv::ConfigViewError>([&] { record = cv::toml_view(*text); })) {
    fuzz::expect(record.at("text").as_string() == *text);
    fuzz::expect(nodes(record.at("tree"), 0) <= cv::MAX_NODES);
  }
  return 0;
}
