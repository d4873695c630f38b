// `devtool notices due ROW [--now T]`: the notices a plans row (JSON, or
// null) makes due at T (the wall clock when absent), as [[key, kind, facts],
// ...]. `devtool notices render KIND FACTS`: {"subject", "text"} of one
// notice. `devtool notices sweep --db URL [--now T]`: one sweep of the
// account notices over the tenant store at URL (schema made when missing),
// mailing through the sender of the environment (none: everything due is
// pending); prints the counts, its log lines on standard error.

#include <optional>
#include <string>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "devtool/devtool.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/notices/mail.hpp"
#include "pelmora_shell/notices/rules.hpp"
#include "pelmora_shell/notices/sweep.hpp"
#include "pelmora_shell/plans.hpp"

namespace devtool {
namespace {

namespace core = brindlecoast::core;
namespace notices = pelmora_shell::notices;

double number(const std::string& word) {
  try {
    std::size_t used = 0;
    const double d = std::stod(word, &used);
    if (used == word.size()) return d;
  } catch (const std::exception&) {
  }
  throw UsageError("notices: " + word + " is not a number");
}

core::Json run_due(const Args& args, std::string_view) {
  if (args.size() != 1 && !(args.size() == 3 && args[1] == "--now")) throw UsageError("notices due ROW [--now T]");
  const double now = args.size() == 3 ? number(args[2]) : core::system_clock().wall();
  core::JsonArray out;
  for (const auto& n : notices::due(core::JsonObject(), core::loads(args[0]), now)) {
    out.push_back(core::Json::array({n.key, n.kind, core::Json(n.facts)}));
  }
  return core::Json(std::move(out));
}

core::Json run_render(const Args& args, std::string_view) {
  if (args.size() != 2) throw UsageError("notices render KIND FACTS");
  const core::Json facts = core::loads(args[1]);
  if (!facts.is_object()) throw UsageError("notices render: FACTS must be a JSON object");
  const auto [subject, text] = notices::render(args[0], facts.as_object());
  return core::Json::object({{"subject", subject}, {"text", text}});
}

core::Json run_sweep(const Args& args, std::string_view) {
  std::string url;
  std::optional<double> now;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--db" && i + 1 < args.size()) {
      url = args[++i];
    } else if (args[i] == "--now" && i + 1 < args.size()) {
      now = number(args[++i]);
    } else {
      throw UsageError("notices sweep --db URL [--now T]");
    }
  }
  if (url.empty()) throw UsageError("notices sweep --db URL [--now T]");
  brindlecoast::service::storage::Store store(url, "", true, "", brindlecoast::service::storage_modules());
  pelmora_shell::plans::Plans ledger(store);
  const notices::Notices service(store, ledger, notices::send_through(notices::sender_from_env()));
  return core::Json(service.sweep(now));
}

DEVTOOL_COMMAND("notices sweep", "notices sweep --db URL [--now T]", run_sweep);
DEVTOOL_COMMAND("notices due", "notices due ROW [--now T]", run_due);
DEVTOOL_COMMAND("notices render", "notices render KIND FACTS", run_render);

}  // namespace
}  // namespace devtool
