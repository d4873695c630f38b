// devtool handoff primer TO: the hand-off primer of the request body on
//   standard input for agent TO ("claude" or "codex"), with every text kept;
//   {"text": ..., "handles": [...], "stored": {handle: text}} or null.
// devtool handoff as-request TO MODEL: the first request of agent TO holding
//   the text on standard input.

#include "brindlecoast/service/handoff.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
namespace handoff = brindlecoast::service::handoff;

Json run_handoff(const devtool::Args& args, std::string_view input) {
  const std::string text = devtool::utf8_input(input);
  if (args.size() == 3 && args[0] == "as-request") return handoff::as_request(text, args[1], args[2]);
  if (args.size() != 2 || args[0] != "primer") throw devtool::UsageError("handoff: primer TO | as-request TO MODEL");
  brindlecoast::core::JsonObject stored;
  const auto keep = [&stored](const brindlecoast::service::compaction::Table& table) {
    std::vector<std::string> kept;
    for (const auto& [handle, exact] : table) {
      stored.set(handle, exact);
      kept.push_back(handle);
    }
    return kept;
  };
  const std::optional<handoff::Primer> out = handoff::primer(brindlecoast::core::strict_loads(text), args[1], keep);
  if (!out) return Json();
  Json handles = Json::array();
  for (const std::string& handle : out->handles) handles.as_array().push_back(handle);
  return Json::object({{"text", out->text}, {"handles", std::move(handles)}, {"stored", Json(std::move(stored))}});
}

}  // namespace

DEVTOOL_COMMAND("handoff", "handoff primer TO | as-request TO MODEL", run_handoff);
