// devtool tray-view [STATE]: the tray's view of a summary (STATE, else
// standard input, a JSON object): {"title", "status", "sessions",
// "savings", "optimization", "code_on"}.

#include <string>

#include "brindlecoast/core/json.hpp"
#include "devtool/devtool.hpp"
#include "pelmora_shell/tray_model.hpp"

namespace {

using brindlecoast::core::Json;

Json run_tray_view(const devtool::Args& args, std::string_view input) {
  if (args.size() > 1) throw devtool::UsageError("tray-view takes at most one summary");
  const Json state = brindlecoast::core::loads(args.empty() ? input : std::string_view(args[0]));
  if (!state.is_object()) throw brindlecoast::core::WrongType("tray-view: the summary must be a JSON object");
  return pelmora_shell::tray_model::view_of(state.as_object()).to_json();
}

const devtool::Registration registration("tray-view", "tray-view [STATE]", run_tray_view);

}  // namespace
