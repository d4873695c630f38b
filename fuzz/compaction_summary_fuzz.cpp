// fuzz-deps: pelmora_compaction
// History compaction's summary. A JSON input is a history (an array, or the
// list of a request body) summarised in both request shapes, with the feature
// switches and the reader taken from the input: the builder never fails on
// what the strict reader accepts, leaves the items as they were, gives the
// same text and table twice, stores every text under its own handle, and
// (unless the history itself holds marker text) every marker in the summary
// names an entry of the table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/service/compaction.hpp"
#include "fuzz_support.hpp"

namespace {

namespace core = brindlecoast::core;
namespace compaction = brindlecoast::service::compaction;

constexpr std::string_view kOpen = "[pelmora:tool h=";

// True when some text or key of the value holds the start of a marker: a
// history may copy one into the summary, naming a handle of another build.
bool holds_marker(const core::Json& value) {
  switch (value.kind()) {
    case core::Json::Kind::String:
      return value.as_string().find("[pelmora:tool") != std::string::npos;
    case core::Json::Kind::Array:
      for (const core::Json& item : value.as_array()) {
        if (holds_marker(item)) return true;
      }
      return false;
    case core::Json::Kind::Object:
      for (const auto& [key, member] : value.as_object()) {
        if (key.find("[pelmora:tool") != std::string::npos || holds_marker(member)) return true;
      }
      return false;
    default:
      return false;
  }
}

void check(const compaction::Summary& summary, bool markers_are_ours) {
  for (const auto& [handle, text] : summary.stored) fuzz::expect(compaction::_handle(text) == handle);
  if (!markers_are_ours) return;
  const std::string_view text = summary.text;
  for (std::size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
    const std::string_view handle = text.substr(at + kOpen.size(), 24);
    if (handle.starts_with("...]")) continue;  // the fetch sentence's own example
    bool found = false;
    for (const auto& entry : summary.stored) found = found || entry.first == handle;
    fuzz::expect(found);
  }
}

void summarised(const core::Json& value, std::uint8_t switches) {
  const core::Json* list = &value;
  std::optional<std::string_view> shape;
  if (value.is_object()) {
    shape = compaction::_shape(value);
    if (!shape) return;
    list = value.find(*shape);
  }
  if (!list->is_array()) return;
  const core::Json before = *list;
  const bool markers_are_ours = !holds_marker(*list);
  const compaction::Features features{.ledgers = (switches & 1) != 0, .files = (switches & 2) != 0};
  const std::optional<std::string_view> target =
      (switches & 4) != 0 ? std::optional<std::string_view>((switches & 8) != 0 ? "input" : "messages") : std::nullopt;
  for (const std::string_view each : {std::string_view("messages"), std::string_view("input")}) {
    if (shape && *shape != each) continue;
    const compaction::Summary summary =
        compaction::summarize(list->as_array(), each, 1, 2, {}, target, (switches & 16) != 0, features);
    check(summary, markers_are_ours);
    const compaction::Summary again =
        compaction::summarize(list->as_array(), each, 1, 2, {}, target, (switches & 16) != 0, features);
    fuzz::expect(again.text == summary.text && again.stored == summary.stored);
  }
  fuzz::expect(before.identical(*list));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::optional<std::string> text = fuzz::text_of(fuzz::bytes_of(data + 1, size - 1));
  if (!text) return 0;
  if (const auto value = fuzz::json_of_text(*text)) summarised(*value, data[0]);
  return 0;
}
