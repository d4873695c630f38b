// fuzz-deps: pelmora_shell_usage_limits
// The usage-limit readings on hostile bytes. Whatever a readings file holds,
// reading, the ticks, the fit, its report and its JSON finish without a
// failure; rows come out sorted by their time; every tick rises; and reading
// the bytes cut short never yields more rows than reading them whole.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "pelmora_shell/usage_limits.hpp"

namespace {

namespace limits = pelmora_shell::usage_limits;

double key(const brindlecoast::core::Json& row) {
  const auto* t = row.find("t");
  if (t == nullptr || !t->is_number()) return 0;
  const double v = t->to_double();
  return std::isnan(v) ? 0 : v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto rows = limits::rows_from(bytes);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (!(key(rows[i - 1]) <= key(rows[i]))) fuzz::fail();
  }
  if (limits::rows_from(bytes, false).size() > rows.size()) fuzz::fail();
  // A tick is a reading above the last level, so it always rises.
  for (const auto& tick : limits::ticks(rows)) {
    if (!(tick.rise > 0)) fuzz::fail();
  }
  for (const std::int64_t min_ticks : {std::int64_t{1}, limits::MIN_TICKS}) {
    const auto fit = limits::fit_limits(rows, min_ticks);
    limits::render_fit(fit, "limits.jsonl");
    limits::fit_json(fit, "limits.jsonl");
  }
  return 0;
}
