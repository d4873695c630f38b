/*
 * Puts the model's view into menu entries, sends clicks back to the model, and starts the front
 * end chosen for the platform. Constructing PelmoraTray creates the entries, runs the model's
 * start chores, draws once and then starts the timer. After that the timer and the code switch
 * both redraw through refresh, which asks the model for a new view each time.
 */
#include "pelmora_shell/tray.hpp"

#include <iostream>
#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "pelmora_shell/desktop.hpp"
#include "pelmora_shell/signin.hpp"
#include "pelmora_shell/supervisor.hpp"
#include "pelmora_shell/systray.hpp"

namespace pelmora_shell::tray {

using tray_model::TrayModel;

PelmoraTray::PelmoraTray(MenuBar& toolkit, TrayModel model, std::function<void(const std::string&)> open_browser)
    : toolkit_(toolkit), model_(std::move(model)), open_browser_(std::move(open_browser)) {
  // The toolkit's own Quit entry is turned off because the menu carries one that goes through
  // quit(), which stops the timer and shuts the model down first.
  toolkit_.setup({"Pelmora", std::nullopt, desktop::asset("menubar@2x.png"), true, false});
  status_item_ = toolkit_.item("Starting\u2026", {});
  sessions_item_ = toolkit_.item("", {});
  savings_item_ = toolkit_.item("", {});
  optimization_item_ = toolkit_.item("", {});
  code_item_ = toolkit_.item("Compress code in new sessions", [this] { toggle_code(); });
  dashboard_item_ = toolkit_.item("Open dashboard", [this] { dashboard(); });
  // Entry 9 lives only in the menu.
  toolkit_.set_menu({status_item_, sessions_item_, savings_item_, optimization_item_, nullptr, code_item_,
                     dashboard_item_, nullptr, toolkit_.item("Quit Pelmora", [this] { quit(); })});
  if (const std::optional<tray_model::Notice> notice = model_.start()) {
    toolkit_.notification("Pelmora", notice->first, notice->second);
  }
  // Needs the entries created above; a tick that fails here ends the construction before a timer
  // exists.
  refresh();
  timer_ = toolkit_.timer([this] { refresh(); }, REFRESH_SECONDS);
  timer_->start();
}

void PelmoraTray::refresh() {
  const tray_model::View view = model_.view();
  toolkit_.set_title(view.title.empty() ? std::nullopt : std::optional<std::string>(view.title));
  status_item_->set_text(view.status);
  sessions_item_->set_text(view.sessions);
  savings_item_->set_text(view.savings);
  optimization_item_->set_text(view.optimization);
  code_item_->set_state(view.code_on);
}

void PelmoraTray::toggle_code() {
  // Passes the tick as it stands, so a ticked item records "off"; the refresh then sets the tick
  // from the new summary instead of flipping it here.
  model_.toggle_code(code_item_->state());
  refresh();
}

void PelmoraTray::dashboard() {
  if (open_browser_) open_browser_(model_.dashboard_url());
}

void PelmoraTray::quit() {
  // The timer first, so that no refresh runs after the model's shutdown.
  timer_->stop();
  model_.shutdown();
  toolkit_.quit();
}

void PelmoraTray::run() { toolkit_.run(); }

Platform Platform::builtin() {
  Platform platform;
  platform.systray = [](std::ostream& err) { return systray::main(err); };
  platform.menubar = []() -> std::unique_ptr<MenuBar> {
    throw brindlecoast::core::RuntimeFailure("the macOS menu-bar toolkit is not part of this build");
  };
  platform.model = [] {
    // The tick's closure shares ownership of the supervisor, which therefore lives as long as the
    // model holding that closure.
    const std::shared_ptr<supervisor::Supervisor> supervisor = supervisor::Supervisor::create();
    return TrayModel([supervisor] { return supervisor->tick().to_json(); });
  };
  platform.open_browser = [](const std::string& url) {
    if (signin::openable(url)) signin::open_browser(url);
  };
  return platform;
}

int main(std::ostream& err, const Platform& platform) {
  const std::optional<desktop::TrayBackend> backend =
      desktop::tray_backend(platform.name ? std::optional<std::string_view>(*platform.name) : std::nullopt);
  if (backend == desktop::TrayBackend::menubar) {
    // Declared before the app, which keeps only a reference to it, so the toolkit is destroyed
    // last.
    const std::unique_ptr<MenuBar> toolkit = platform.menubar();
    PelmoraTray app(*toolkit, platform.model(), platform.open_browser);
    app.run();
    return 0;
  }
  if (backend == desktop::TrayBackend::systray) return platform.systray(err);
  err << NO_TRAY << '\n' << std::flush;
  return 1;
}

}  // namespace pelmora_shell::tray
