#include "pelmora_shell/systray.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "pelmora_shell/desktop.hpp"
#include "pelmora_shell/signin.hpp"
#include "pelmora_shell/supervisor.hpp"

namespace pelmora_shell::systray {

using tray_model::TrayModel;
using tray_model::View;
using tray_toolkit::Entry;
using tray_toolkit::Icon;
using tray_toolkit::Menu;

const std::string_view MISSING_TOOLKIT =
    "The tray needs GTK 3 with Ayatana AppIndicator on this platform (install them with "
    "`sudo apt install libgtk-3-0 libayatana-appindicator3-1 libgdk-pixbuf-2.0-0`). "
    "Pelmora works without it: use `pelmora status`.";

namespace {

// A body run on a thread of its own, again after every pause, until it
// answers false or the repeater is stopped. Its state is shared with the
// thread, so a thread left running at stop (detached) never outlives what
// it uses.
class Repeater {
 public:
  // `grace`: how long going out of scope waits for the thread (nothing: as
  // long as it takes, for a body that uses what the caller owns).
  explicit Repeater(std::optional<std::chrono::milliseconds> grace) : grace_(grace) {}
  Repeater(const Repeater&) = delete;
  Repeater& operator=(const Repeater&) = delete;
  ~Repeater() { stop(grace_); }

  void start(std::function<bool()> body, std::chrono::milliseconds pause) {
    state_ = std::make_shared<State>();
    state_->body = std::move(body);
    thread_ = std::thread([state = state_, pause] {
      std::unique_lock lock(state->mutex);
      while (!state->stopping) {
        lock.unlock();
        const bool again = state->body();
        lock.lock();
        if (!again) break;
        state->wake.wait_for(lock, pause, [&] { return state->stopping; });
      }
      state->done = true;
      state->wake.notify_all();
    });
  }

  // Ends the thread: true once it has ended, within `grace` when one is
  // given; false (the thread left to run out, detached) when it has not.
  bool stop(std::optional<std::chrono::milliseconds> grace) {
    if (!thread_.joinable()) return true;
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    const auto ended = [&] { return state_->done; };
    if (grace) {
      state_->wake.wait_for(lock, *grace, ended);
    } else {
      state_->wake.wait(lock, ended);
    }
    const bool done = state_->done;
    lock.unlock();
    if (done) {
      thread_.join();
    } else {
      thread_.detach();
    }
    return done;
  }

 private:
  struct State {
    std::function<bool()> body;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool done = false;
  };
  std::optional<std::chrono::milliseconds> grace_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// How long Quit waits for a meter report in flight.
constexpr std::chrono::seconds kReportGrace(2);

void tell(std::ostream* err, std::string_view what, const std::exception& failure) {
  if (err == nullptr) return;
  *err << "pelmora: " << what << ": " << failure.what() << '\n';
  err->flush();
}

// The menu and the refresh over one model. The four information lines show
// the view of the latest refresh: every refresh draws them anew, on
// whichever thread it ran.
class Front {
 public:
  Front(tray_toolkit::Toolkit& toolkit, const TrayModel& model, const Outside& outside)
      : toolkit_(toolkit), model_(model), outside_(outside) {}

  void refresh(Icon& icon) {
    const View view = model_.view();
    show(view);
    icon.set_title(view.status);
    icon.set_image(icon_image(toolkit_, outside_));
    icon.update_menu();
  }

  Menu menu() {
    const View view = model_.view();
    show(view);
    Menu menu;
    for (std::string View::*member : {&View::status, &View::sessions, &View::savings, &View::optimization}) {
      Entry entry = Entry::line(view.*member);
      entry.enabled = false;
      entry.live_text = [this, member] {
        const std::lock_guard lock(mutex_);
        return shown_.*member;
      };
      menu.push_back(std::move(entry));
    }
    menu.push_back(Entry::gap());
    Entry code = Entry::line("Compress code in new sessions");
    // A fresh view each time: another program may have switched it since.
    code.action = [this](Icon& icon) {
      model_.toggle_code(model_.view().code_on);
      refresh(icon);
    };
    code.checked = [this] { return model_.view().code_on; };
    menu.push_back(std::move(code));
    Entry dashboard = Entry::line("Open dashboard");
    dashboard.action = [this](Icon&) {
      if (outside_.open_browser) outside_.open_browser(model_.dashboard_url());
    };
    menu.push_back(std::move(dashboard));
    menu.push_back(Entry::gap());
    Entry quit = Entry::line("Quit Pelmora");
    quit.action = [this](Icon& icon) {
      model_.shutdown();
      icon.stop();
    };
    menu.push_back(std::move(quit));
    return menu;
  }

 private:
  void show(const View& view) {
    const std::lock_guard lock(mutex_);
    shown_ = view;
  }

  tray_toolkit::Toolkit& toolkit_;
  const TrayModel& model_;
  const Outside& outside_;
  std::mutex mutex_;
  View shown_;
};

}  // namespace

Outside Outside::desktop() {
  Outside outside;
  outside.notify = [](const std::string& title, const std::string& message) { desktop::notify(message, title); };
  outside.open_browser = [](const std::string& url) {
    if (signin::openable(url)) signin::open_browser(url);
  };
  outside.image = desktop::asset("tray.png");
  outside.err = &std::cerr;
  return outside;
}

std::shared_ptr<const tray_toolkit::Image> icon_image(tray_toolkit::Toolkit& toolkit, const Outside& outside) {
  return toolkit.open_image(outside.image);
}

bool run(tray_toolkit::Toolkit& toolkit, const TrayModel& model, const Outside& outside) {
  Front front(toolkit, model, outside);
  const std::optional<tray_model::Notice> notice = model.start();
  std::unique_ptr<Icon> icon = toolkit.create_icon("Pelmora", icon_image(toolkit, outside), "Pelmora", front.menu());
  // Declared after the icon, so that the ticker has ended before the icon goes.
  // The reporter's body holds only what it owns, so it may be left running.
  Repeater ticker(std::nullopt);
  Repeater reporter(kReportGrace);
  ticker.start(
      [&] {
        if (!icon->visible()) return false;
        try {
          front.refresh(*icon);
        } catch (const std::exception& failure) {
          // The icon and its menu stay usable, without periodic refreshes.
          tell(outside.err, "the tray stopped refreshing", failure);
          return false;
        }
        return true;
      },
      outside.interval);
  if (outside.report) {
    reporter.start(
        [report = outside.report, err = outside.err] {
          try {
            report();
          } catch (const std::exception& failure) {
            tell(err, "usage report failed", failure);
          }
          return true;
        },
        outside.interval);
  }
  if (notice && outside.notify) outside.notify(notice->first, notice->second);
  icon->run();
  ticker.stop(std::nullopt);
  return reporter.stop(kReportGrace);
}

int main(std::ostream& err) {
  std::optional<desktop::LoadedToolkit> loaded = desktop::load_systray();
  if (!loaded) {
    err << MISSING_TOOLKIT << '\n' << std::flush;
    return 1;
  }
  const std::shared_ptr<supervisor::Supervisor> supervisor = supervisor::Supervisor::create();
  // Refreshes and clicks read local state only; the reporter alone talks to
  // the account service.
  const TrayModel model([supervisor] { return supervisor->summary().to_json(); });
  Outside outside = Outside::desktop();
  // The refreshes build the summary; the reporter only reports.
  outside.report = [supervisor] { supervisor->report_when_due(); };
  if (!run(loaded->toolkit(), model, outside)) {
    // A meter post still waits on the network: end here rather than tear
    // down what that thread may still reach.
    std::cout.flush();
    err.flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace pelmora_shell::systray
