// fuzz-deps: pelmora_shell_benchmark pelmora_chunk_select pelmora_compaction
// The replay's pricing and evidence on hostile recorded messages: one JSON
// value per line is one more message of a growing conversation, read once as
// Claude Code's and once as Codex's. The billable form keeps no image block
// and no data URL of an image; a message's size does not depend on which
// object carries it; a list never differs from itself; every future-terms
// entry holds only terms the agent wrote. A value the wire form refuses (a
// non-finite number) fails with the library's own error and nothing else.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "fuzz_support.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "pelmora_shell/benchmark/cost.hpp"
#include "pelmora_shell/benchmark/sent.hpp"
#include "pelmora_shell/benchmark/evidence.hpp"
#include "brindlecoast/service/optimizer/chunk_select.hpp"

namespace {

namespace bench = pelmora_shell::benchmark;
namespace core = brindlecoast::core;

bool has_image(const core::Json& value) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.as_object()) {
      if (name == "image_url" || name == "encrypted_content" || has_image(member)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const core::Json& element : value.as_array()) {
      if (element.is_object()) {
        const core::Json* type = element.as_object().find("type");
        if (type && type->is_string() && type->as_string() == "image") return true;
      }
      if (has_image(element)) return true;
    }
    return false;
  }
  return value.is_string() && value.as_string().starts_with("data:image/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  bench::Messages items;
  std::size_t start = 0;
  while (start <= bytes.size() && items.size() < 64) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    if (auto value = fuzz::json_of_bytes(bytes.substr(start, end - start))) {
      items.push_back(std::make_shared<const core::Json>(std::move(*value)));
    }
    start = end + 1;
  }

  try {
    bench::Sizer sizer;
    for (const bench::Message& item : items) {
      const core::Json billed = bench::billable(*item);
      fuzz::expect(!has_image(billed));
      const std::int64_t once = sizer.size(item);
      fuzz::expect(once >= 0);
      fuzz::expect(sizer.size(std::make_shared<const core::Json>(*item)) == once);
    }
    fuzz::expect(bench::first_change(items, items) == items.size());
    // The shortcuts of the engine arms answer as the whole list would.
    bench::WireFacts facts;
    core::JsonArray values;
    std::vector<std::string> handles;
    for (const bench::Message& item : items) {
      values.push_back(*item);
      for (const std::string& h : facts.handles(item)) {
        if (std::find(handles.begin(), handles.end(), h) == handles.end()) handles.push_back(h);
      }
    }
    const std::string wire = core::dumps(core::Json(values));
    fuzz::expect(bench::wire_of(items) == wire);
    fuzz::expect(bench::handles_in(wire) == handles);
    fuzz::expect(bench::estimate(items, facts) == brindlecoast::service::compaction::_est(core::Json(values)));
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
      if (bench::same_wire(*items[i], *items[i + 1])) fuzz::expect(core::dumps(*items[i]) == core::dumps(*items[i + 1]));
    }
    const bench::Messages tied = bench::adopt(core::JsonArray(values), items, nullptr);
    fuzz::expect(tied == items);
  } catch (const core::Error&) {
    // A non-finite number has no wire form: the replay fails the session.
  }

  for (const char* agent : {"claude", "codex"}) {
    std::vector<bench::Recorded> requests;
    for (std::size_t n = 0; n <= items.size(); ++n) {
      bench::Recorded request;
      request.agent = agent;
      request.items.assign(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
      requests.push_back(std::move(request));
    }
    const auto [produced, outputs] = bench::_delta_texts(items, agent);
    bench::Terms written;
    for (const std::string& text : produced) written.merge(brindlecoast::service::optimizer::chunk_select::terms(text));
    const bench::FutureTerms entries = bench::future_terms(requests);
    fuzz::expect(entries.size() == requests.size());
    for (const auto& entry : entries) {
      for (const std::string& term : entry.get()) fuzz::expect(written.contains(term));
    }
    fuzz::expect(entries.computed() == entries.size());
    if (!entries.empty()) fuzz::expect(!entries[entries.size() - 1]);
  }
  return 0;
}
