/*
 * Turns a summary into the menu's sentences and tick, and hands the switch and the start chores to
 * replaceable routes. view_of works from the summary alone; TrayModel adds only the tick that
 * supplies one and the routes, and caches nothing between calls, so each view without a given
 * summary costs a fresh tick.
 */
#include "pelmora_shell/tray_model.hpp"

#include <sstream>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "pelmora_shell/commands.hpp"
#include "pelmora_shell/connect.hpp"
#include "pelmora_shell/supervisor.hpp"

namespace pelmora_shell::tray_model {

namespace core = brindlecoast::core;
using core::Json;
using core::JsonObject;

namespace {

// A missing key is false; a present one goes by truthiness, so it need not be a boolean.
bool flag(const JsonObject& state, std::string_view key) {
  const Json* value = state.find(key);
  return value != nullptr && core::truthy(*value);
}

// A missing key or a value that is not a 64-bit integer counts as 0, so an incomplete summary
// still gives full sentences.
std::int64_t count(const JsonObject& state, std::string_view key) {
  const Json* value = state.find(key);
  return value != nullptr && value->is_int64() ? value->as_int() : 0;
}

}  // namespace

Json View::to_json() const {
  JsonObject out;
  out.set("title", Json(title));
  out.set("status", Json(status));
  out.set("sessions", Json(sessions));
  out.set("savings", Json(savings));
  out.set("optimization", Json(optimization));
  out.set("code_on", Json(code_on));
  return Json(std::move(out));
}

Routes Routes::command_line() {
  Routes routes;
  routes.set_code = [](const std::string& choice) {
    std::ostringstream said;  // the tray shows the new state, not the command's line
    commands::set_code(choice, said);
  };
  routes.retire_local_route = [] { return connect::retire_local_route(); };
  routes.ensure_command = [] { return connect::ensure_command(); };
  return routes;
}

View view_of(const JsonObject& state) {
  View view;
  const Json* tenant = state.find("tenant");
  // Tested before signed_in, so a summary with both flags set shows the unlinked message.
  if (flag(state, "unlinked")) {
    view.status = "This machine was unlinked \u2014 run `pelmora login`";
  } else if (flag(state, "signed_in")) {
    // The tenant's name stands for the account only when it is non-empty text; otherwise the line
    // falls back to a plain "Signed in".
    view.status = tenant != nullptr && tenant->is_string() && !tenant->as_string().empty() ? tenant->as_string()
                                                                                          : "Signed in";
  } else {
    view.status = "Not signed in \u2014 run `pelmora login`";
  }
  const std::int64_t n = count(state, "sessions");
  // With 0 sessions the title is empty and the line below becomes a hint; 1 gives "1" and "1
  // session running", 2 gives "2" and "2 sessions running".
  view.title = n != 0 ? std::to_string(n) : "";
  view.sessions = n == 0 ? "No sessions \u2014 start one with `pelmora run claude`"
                         : std::to_string(n) + " session" + (n == 1 ? "" : "s") + " running";
  view.savings = "Today: " + std::to_string(count(state, "requests")) + " requests, " +
                 core::pyrepr::grouped(count(state, "saved_tokens")) + " tokens saved";
  const Json* optimization = state.find("optimization");
  // Only a missing value or the exact text "default" counts as default; anything else present,
  // even a JSON null, reads as the user's own settings.
  const bool custom = optimization != nullptr && !(optimization->is_string() && optimization->as_string() == "default");
  view.optimization = custom ? "Optimization on \u2014 your own settings" : "Optimization on \u2014 default settings";
  view.code_on = flag(state, "code");
  return view;
}

TrayModel::TrayModel(std::function<JsonObject()> tick, Routes routes) : tick_(std::move(tick)), routes_(std::move(routes)) {}

View TrayModel::view(const std::optional<JsonObject>& summary) const {
  return view_of(summary ? *summary : tick_());
}

// The argument is the tick before the click: true means the user is turning compression off.
void TrayModel::toggle_code(bool ticked) const { routes_.set_code(ticked ? "off" : "default"); }

std::string TrayModel::dashboard_url() { return std::string(supervisor::DASHBOARD_URL); }

std::optional<Notice> TrayModel::start() const {
  bool removed = false;
  try {
    removed = routes_.retire_local_route();
  } catch (const std::exception&) {
    removed = false;  // a failed chore only suppresses its notice
  }
  // Returning here leaves the command link for a later start, so one start shows at most one
  // notice.
  if (removed) {
    return Notice{"Claude Code route removed",
                  "The old local route pointed at a port nothing serves. Start Claude Code with `pelmora run claude`."};
  }
  std::optional<std::filesystem::path> link;
  try {
    link = routes_.ensure_command();
  } catch (const std::exception&) {
    link.reset();
  }
  if (link) {
    // Names the folder that holds the link, not the link itself: a link at /home/u/bin/pelmora is
    // reported as /home/u/bin.
    return Notice{"Pelmora is ready", "Added the `pelmora` command to " + link->parent_path().string() +
                                          ". In a terminal: `pelmora login`, then `pelmora run claude`."};
  }
  return std::nullopt;
}

}  // namespace pelmora_shell::tray_model
