#pragma once
// The Linux and Windows tray: an icon in the notification area whose menu
// shows the tray model's four lines, the code switch, the dashboard and
// Quit. It only draws the model (pelmora_shell/tray_model.hpp) and forwards
// clicks; the toolkit (pelmora_shell/tray_toolkit.hpp) owns the run loop.
//
// Two threads of ours beside the toolkit's: the ticker refreshes the icon
// every REFRESH_SECONDS from local state only, and the reporter sends the
// usage meters when they are due. A meter report may wait on the network
// for minutes (METER_POSTS posts of 15 s), so it never runs where a refresh
// or a click waits for it.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "pelmora_shell/tray_model.hpp"
#include "pelmora_shell/tray_toolkit.hpp"

namespace pelmora_shell::systray {

inline constexpr int REFRESH_SECONDS = 20;

// The line `main` ends with where the toolkit cannot be loaded.
extern const std::string_view MISSING_TOOLKIT;

// What the front end reaches beyond its toolkit.
struct Outside {
  // A desktop notification (title, message); the start notice goes here.
  std::function<void(const std::string& title, const std::string& message)> notify;
  // Hands an address to the default web browser; the result is ignored.
  std::function<void(const std::string& url)> open_browser;
  // One round of the meter reporter (it reports only when a report is
  // due); nothing: no reporter.
  std::function<void()> report;
  // The pause between two refreshes, and between two reporter rounds.
  std::chrono::milliseconds interval{std::chrono::seconds(REFRESH_SECONDS)};
  // The icon's image file.
  std::string image;
  // Where a refresh or a report that failed is told.
  std::ostream* err = nullptr;

  // notify-send, xdg-open, asset "tray.png", standard error; no reporter.
  static Outside desktop();
};

// The icon's image: `outside.image` opened by the toolkit. The same image
// at every refresh: session state lives in the tooltip and the menu.
std::shared_ptr<const tray_toolkit::Image> icon_image(tray_toolkit::Toolkit& toolkit, const Outside& outside);

// Runs the tray on a started toolkit: the model's start chores, the menu
// and the icon, the ticker and the reporter, the start notice, then the run
// loop until Quit. Quit calls the model's shutdown, which ends no session.
// True when both threads of ours have ended by the time it returns; false
// when a meter report was still waiting on the network a moment after Quit
// (it is left to the process's end, which its batch survives: the next
// report sends it again under the same ids).
bool run(tray_toolkit::Toolkit& toolkit, const tray_model::TrayModel& model, const Outside& outside);

// The tray's entry: loads the toolkit plugin, or ends with MISSING_TOOLKIT
// on `err` and status 1 before anything else is built; otherwise runs the
// tray over the default supervisor and the command line's routes, and gives
// status 0 once it has quit.
int main(std::ostream& err);

}  // namespace pelmora_shell::systray
