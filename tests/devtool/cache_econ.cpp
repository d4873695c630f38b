// devtool cache-econ WARM REWRITTEN [SAVED] [--tuning JSON]: the prompt-cache
// pricing of the price mapping on standard input: whether it is known, the
// bust delta for WARM cached tokens rewritten as REWRITTEN, whether the bust
// pays, and the saving of SAVED uncached tokens (default 0), in micro-USD.

#include <string>

#include "brindlecoast/service/cache_economics.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
namespace economics = brindlecoast::service::cache_economics;

std::int64_t count(const std::string& text) {
  const Json value = brindlecoast::core::strict_loads(text);
  if (!value.is_int64()) throw devtool::UsageError("cache-econ: token counts are integers");
  return value.as_int();
}

Json optional(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(); }

Json run_cache_econ(const devtool::Args& args, std::string_view input) {
  std::vector<std::string> counts;
  std::optional<Json> tuning;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--tuning" && i + 1 < args.size()) {
      tuning = brindlecoast::core::strict_loads(args[++i]);
      if (!tuning->is_object()) throw devtool::UsageError("cache-econ: --tuning takes a JSON object");
    } else {
      counts.push_back(args[i]);
    }
  }
  if (counts.size() < 2 || counts.size() > 3) throw devtool::UsageError("cache-econ: give WARM REWRITTEN [SAVED]");
  const std::int64_t warm = count(counts[0]);
  const std::int64_t rewritten = count(counts[1]);
  const std::int64_t saved = counts.size() == 3 ? count(counts[2]) : 0;
  const Json prices = brindlecoast::core::strict_loads(devtool::utf8_input(input));
  const economics::CacheEconomics model(prices.is_object() ? &prices.as_object() : nullptr,
                                        tuning ? &tuning->as_object() : nullptr);
  return Json::object({{"known", model.known()},
                       {"bust_delta_micro_usd", optional(model.bust_delta_micro_usd(warm, rewritten))},
                       {"worth_busting", model.worth_busting(saved, warm, rewritten)},
                       {"input_saving_micro_usd", optional(model.input_saving_micro_usd(saved))}});
}

}  // namespace

DEVTOOL_COMMAND("cache-econ", "cache-econ WARM REWRITTEN [SAVED] [--tuning JSON] < prices", run_cache_econ);
