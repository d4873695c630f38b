#pragma once
// The tray application: `main` picks the front end of the platform (the
// macOS menu bar, or the Linux and Windows notification area of
// pelmora_shell/systray.hpp) and returns once the tray has quit. Where the
// platform has no tray, or its toolkit is missing, it ends with a message
// that points to `pelmora status`: the command line does everything the
// menu does.
//
// PelmoraTray is the menu-bar front end, over the operations of a macOS
// menu-bar toolkit (MenuBar). It creates no thread: the toolkit calls its
// timer and click handlers on the application's thread, one at a time.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelmora_shell/tray_model.hpp"

namespace pelmora_shell::tray {

inline constexpr double REFRESH_SECONDS = 20;
// Where no front end exists for the platform; printed as it is.
inline constexpr std::string_view NO_TRAY = "No tray on this platform; use `pelmora status`.";

// The macOS menu-bar toolkit as the front end uses it. Handlers are called
// on the application's thread.
class MenuBar {
 public:
  using Handler = std::function<void()>;

  class Item {
   public:
    virtual ~Item() = default;
    virtual void set_text(const std::string& text) = 0;
    virtual void set_state(bool checked) = 0;
    virtual bool state() const = 0;
  };
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
  };
  struct Application {
    std::string name;
    std::optional<std::string> title;  // beside the icon; nothing: the icon alone
    std::string icon;                  // image path
    bool template_image = false;       // tinted by the system to suit the bar
    bool quit_button = true;           // the toolkit's own Quit entry
  };

  virtual ~MenuBar() = default;
  virtual void setup(const Application& application) = 0;
  virtual void set_title(const std::optional<std::string>& title) = 0;
  // An entry; an empty handler makes one without a click action.
  virtual std::shared_ptr<Item> item(const std::string& text, Handler handler) = 0;
  // The menu in order; a null entry is a separator.
  virtual void set_menu(const std::vector<std::shared_ptr<Item>>& menu) = 0;
  virtual std::unique_ptr<Timer> timer(Handler handler, double seconds) = 0;
  virtual void notification(const std::string& title, const std::string& subtitle, const std::string& message) = 0;
  // Runs the application's loop until `quit`.
  virtual void run() = 0;
  virtual void quit() = 0;
};

class PelmoraTray {
 public:
  // Builds the application on `toolkit` over `model`: the icon
  // "menubar@2x.png" as a template image with no title, the menu, the start
  // notice as a notification, a first refresh, and the 20 s timer started.
  // `open_browser` gets the dashboard's address.
  PelmoraTray(MenuBar& toolkit, tray_model::TrayModel model, std::function<void(const std::string&)> open_browser);
  PelmoraTray(const PelmoraTray&) = delete;
  PelmoraTray& operator=(const PelmoraTray&) = delete;

  // The handlers; each ignores its sender.
  void refresh();
  void toggle_code();
  void dashboard();
  void quit();
  // The toolkit's run loop; returns after quit.
  void run();

 private:
  MenuBar& toolkit_;
  tray_model::TrayModel model_;
  std::function<void(const std::string&)> open_browser_;
  std::shared_ptr<MenuBar::Item> status_item_;
  std::shared_ptr<MenuBar::Item> sessions_item_;
  std::shared_ptr<MenuBar::Item> savings_item_;
  std::shared_ptr<MenuBar::Item> optimization_item_;
  std::shared_ptr<MenuBar::Item> code_item_;
  std::shared_ptr<MenuBar::Item> dashboard_item_;
  std::unique_ptr<MenuBar::Timer> timer_;
};

// What `main` reaches; the defaults are this build's.
struct Platform {
  // The platform name tray_backend compares; nothing: the build's.
  std::optional<std::string> name;
  // The Linux and Windows front end's entry: systray::main.
  std::function<int(std::ostream& err)> systray;
  // Loads the menu-bar toolkit; throws where it cannot be loaded (always,
  // in this build, which has no binding for it).
  std::function<std::unique_ptr<MenuBar>()> menubar;
  // The model over a supervisor with its defaults and the command line's routes.
  std::function<tray_model::TrayModel()> model;
  std::function<void(const std::string&)> open_browser;

  static Platform builtin();
};

// The tray application: the status to end the process with (0 once the
// tray has quit, 1 where there is none, with its message on `err`).
int main(std::ostream& err, const Platform& platform = Platform::builtin());

}  // namespace pelmora_shell::tray
