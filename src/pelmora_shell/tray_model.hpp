#pragma once
// Every decision of the tray, and nothing of a toolkit: which sentence each
// menu line shows, whether the code item is ticked, what a click does. The
// front ends own their run loops and menus and only draw what this says.
//
// The tray routes nothing: each `pelmora run` owns its session optimizer, so
// the tray reports who is signed in, how many sessions run, what they saved
// today and whether new sessions compress code, and offers the one switch.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "brindlecoast/core/json.hpp"

namespace pelmora_shell::tray_model {

// The result of one refresh.
struct View {
  std::string title;         // the running sessions in digits, empty for none
  std::string status;        // the account line
  std::string sessions;      // the sessions line
  std::string savings;       // the savings line
  std::string optimization;  // the optimization line
  bool code_on = false;      // the "Compress code in new sessions" tick

  // {"title", "status", "sessions", "savings", "optimization", "code_on"}
  brindlecoast::core::Json to_json() const;
};

// A desktop notification: (title, message).
using Notice = std::pair<std::string, std::string>;

// The command line's operations that the model calls.
struct Routes {
  // Records the code switch for new sessions: "off" or "default".
  std::function<void(const std::string& choice)> set_code;
  // Removes a loopback route older versions left in Claude Code's settings;
  // true when it removed one.
  std::function<bool()> retire_local_route;
  // Gives an archive installation its `pelmora` command; the link it made.
  std::function<std::optional<std::filesystem::path>()> ensure_command;

  // Those of the command line.
  static Routes command_line();
};

// The lines of a summary (signed_in, unlinked, tenant, sessions, requests,
// saved_tokens, optimization, code). A state missing `unlinked` counts as
// not unlinked, one missing `optimization` as "default".
View view_of(const brindlecoast::core::JsonObject& state);

class TrayModel {
 public:
  // `tick` gives a fresh summary (the supervisor's tick).
  TrayModel(std::function<brindlecoast::core::JsonObject()> tick, Routes routes = Routes::command_line());

  // The view of `summary`, or of a fresh tick when none is given. A failing
  // tick reaches the caller.
  View view(const std::optional<brindlecoast::core::JsonObject>& summary = std::nullopt) const;
  // Unticking records "off"; ticking returns to the per-agent default. A
  // failing switch reaches the caller.
  void toggle_code(bool ticked) const;
  // The web console's address.
  static std::string dashboard_url();
  // The start-up chores, once: the old route retired (its notice, and
  // nothing more this start), else the command link made (its notice).
  // Never fails because of a chore.
  std::optional<Notice> start() const;
  // Stops nothing: every session belongs to the `pelmora run` that started it.
  void shutdown() const {}

 private:
  std::function<brindlecoast::core::JsonObject()> tick_;
  Routes routes_;
};

}  // namespace pelmora_shell::tray_model
