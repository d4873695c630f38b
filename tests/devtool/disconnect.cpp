// `devtool disconnect [REASON]`: the command line's disconnect of Claude
// Code's route, without a desktop notification, on the files that
// PELMORA_CLAUDE_SETTINGS and PELMORA_CLAUDE_CONFIG name. Its line goes to
// standard output as the command writes it; a refusal ends the tool the way
// it ends the command (its message on standard error, its status).

#include <optional>
#include <string>

#include "devtool/devtool.hpp"
#include "pelmora_shell/connect.hpp"

namespace devtool {
namespace {

brindlecoast::core::Json run_disconnect(const Args& args, std::string_view) {
  if (args.size() > 1) throw UsageError("disconnect takes at most a reason");
  std::optional<std::string> reason;
  if (!args.empty()) reason = args[0];
  try {
    pelmora_shell::connect::disconnect(reason, false);
  } catch (const pelmora_shell::connect::CommandRefusal& refusal) {
    throw Exit(refusal.what(), refusal.status());
  }
  return std::string();
}

}  // namespace

DEVTOOL_RAW_COMMAND("disconnect", "disconnect [REASON]", run_disconnect);

}  // namespace devtool
