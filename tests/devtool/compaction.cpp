// devtool compaction est|handle|summarize: the summary builder's pieces.
//   est        the token estimate of the JSON value on standard input
//   handle     the handle of standard input as a text
//   summarize  {"items", "shape", "first_turn", "last_turn", and optionally
//              "previous", "target", "expand_loop", "features"} on standard
//              input -> {"text", "stored": {handle: text}}; "features" is
//              the value PELMORA_COMPACTION_FEATURES would hold

#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonObject;
namespace compaction = brindlecoast::service::compaction;

Json run_est(const devtool::Args&, std::string_view input) {
  return Json(compaction::_est(brindlecoast::core::strict_loads(devtool::utf8_input(input))));
}

Json run_handle(const devtool::Args&, std::string_view input) { return Json(compaction::_handle(devtool::utf8_input(input))); }

Json run_summarize(const devtool::Args&, std::string_view input) {
  const Json request = brindlecoast::core::strict_loads(devtool::utf8_input(input));
  const Json& items = request.at("items");
  std::vector<std::string> previous;
  if (const Json* given = request.find("previous")) {
    for (const Json& text : given->as_array()) previous.push_back(text.as_string());
  }
  std::optional<std::string> target;
  if (const Json* given = request.find("target"); given != nullptr && !given->is_null()) target = given->as_string();
  const Json* expand = request.find("expand_loop");
  const Json* features = request.find("features");
  const compaction::Summary summary = compaction::summarize(
      items.as_array(), request.at("shape").as_string(), request.at("first_turn").as_int(),
      request.at("last_turn").as_int(), previous, target, expand != nullptr && expand->as_bool(),
      features != nullptr ? compaction::Features::parse(features->as_string()) : compaction::FEATURES);
  JsonObject stored;
  for (const auto& [handle, text] : summary.stored) stored.set(handle, text);
  return Json::object({{"text", summary.text}, {"stored", Json(std::move(stored))}});
}

}  // namespace

DEVTOOL_COMMAND("compaction est", "compaction est < value", run_est);
DEVTOOL_COMMAND("compaction handle", "compaction handle < text", run_handle);
DEVTOOL_COMMAND("compaction summarize", "compaction summarize < {items, shape, first_turn, last_turn, ...}", run_summarize);
