// fuzz-deps: pelmora_core
// Property: picking members of a text gives what the ordinary reader gives
// for them. pick_members accepts exactly the texts that loads() accepts as
// an object, and each picked value is identical to the member loads() keeps
// (the last of a repeated name); nothing else escapes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json_pick.hpp"
#include "fuzz_support.hpp"

namespace core = brindlecoast::core;

namespace {

using fuzz::expect;

// Identical, NaN included: the same kind and the same text with members in
// their order (the writer tells integers, doubles and -0.0 apart).
bool same(const core::Json& a, const core::Json& b) {
  core::DumpOptions options;
  options.allow_nan = true;
  return a.kind() == b.kind() && core::dumps(a, options) == core::dumps(b, options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes_of(data, size);
  static const std::vector<std::string_view> names{"a", "window_start", "requests", "", "\xC3\xA9"};
  std::vector<std::optional<core::Json>> picked(names.size());
  const bool accepted = core::pick_members(input, names, picked);

  core::Json whole;
  const bool read = fuzz::completes_unless<core::InvalidValue, core::RecursionExhausted>(
      [&] { whole = core::loads(input); });
  expect(accepted == (read && whole.is_object()));
  if (!accepted) return 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const core::Json* member = whole.as_object().find(names[i]);
    expect(picked[i].has_value() == (member != nullptr));
    if (member != nullptr) {
      expect(same(*picked[i], *member));
    }
  }
  return 0;
}
