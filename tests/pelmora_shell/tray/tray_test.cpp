// The tray application's entry and the menu-bar front end on a fake
// menu-bar toolkit.

#include "pelmora_shell/tray.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"

namespace pelmora_shell::tray {
namespace {

namespace core = brindlecoast::core;
using tray_model::Routes;
using tray_model::TrayModel;

// Records every call in one log, so that the order shows.
class FakeMenuBar final : public MenuBar {
 public:
  // Setting the check mark here only stores it and doesn't call the handler, so a test can preset
  // the state without causing a click.
  struct FakeItem final : Item {
    FakeItem(FakeMenuBar& bar, std::string t, Handler h) : owner(bar), text(std::move(t)), handler(std::move(h)) {}
    void set_text(const std::string& t) override { text = t; }
    void set_state(bool checked) override { state_on = checked; }
    bool state() const override { return state_on; }
    FakeMenuBar& owner;
    std::string text;
    Handler handler;
    bool state_on = false;
  };
  // No clock runs behind this timer: start and stop only flip a flag and log, and a tick happens
  // when a test calls the handler itself.
  struct FakeTimer final : Timer {
    FakeTimer(FakeMenuBar& bar, Handler h, double s) : owner(bar), handler(std::move(h)), seconds(s) {}
    void start() override {
      running = true;
      owner.log.push_back("timer start");
    }
    void stop() override {
      running = false;
      owner.log.push_back("timer stop");
    }
    FakeMenuBar& owner;
    Handler handler;
    double seconds;
    bool running = false;
  };

  void setup(const Application& a) override { application = a; }
  // Overwrites the title that setup stored, so a test reads the latest one from a single place;
  // nullopt means the icon has no text beside it.
  void set_title(const std::optional<std::string>& title) override { application.title = title; }
  std::shared_ptr<Item> item(const std::string& text, Handler handler) override {
    return std::make_shared<FakeItem>(*this, text, std::move(handler));
  }
  void set_menu(const std::vector<std::shared_ptr<Item>>& m) override { menu = m; }
  std::unique_ptr<Timer> timer(Handler handler, double seconds) override {
    auto made = std::make_unique<FakeTimer>(*this, std::move(handler), seconds);
    // The caller owns the timer and this raw pointer only watches it, so it is valid no longer
    // than the caller keeps the timer. A second call would replace it.
    the_timer = made.get();
    return made;
  }
  void notification(const std::string& title, const std::string& subtitle, const std::string& message) override {
    log.push_back("notification " + title + " | " + subtitle + " | " + message);
  }
  // Doesn't block as a real event loop would: it clicks entry 8, the last of nine, and returns
  // once that handler has.
  void run() override {
    log.push_back("run");
    // The user clicks Quit.
    click(8);
  }
  void quit() override { log.push_back("quit"); }

  // The index must name a real item. Separators are null entries (4 and 7 in this menu) and must
  // not be dereferenced; an index past the end throws.
  FakeItem& at(std::size_t i) const { return dynamic_cast<FakeItem&>(*menu.at(i)); }
  void click(std::size_t i) const {
    // Status lines carry an empty handler, so clicking one does nothing.
    if (at(i).handler) at(i).handler();
  }

  Application application;
  std::vector<std::shared_ptr<Item>> menu;
  FakeTimer* the_timer = nullptr;
  std::vector<std::string> log;
};

// The routes and the state reader capture this object by pointer, so it must outlive each model
// made from it and must not move. The log pointer has to be set before a model is used, as both
// the reader and the code route write through it.
struct Desk {
  core::JsonObject state =
      core::loads(R"({"signed_in":true,"tenant":"acme","sessions":0,"requests":3,"saved_tokens":48310,"code":true})")
          .as_object();
  std::vector<std::string>* log = nullptr;
  bool retire = false;

  TrayModel model() {
    Routes routes;
    routes.set_code = [this](const std::string& choice) {
      // Only "off" clears the flag; any other choice sets it. The change reaches the menu when the
      // state is next read.
      log->push_back("set_code " + choice);
      state.set("code", core::Json(choice != "off"));
    };
    routes.retire_local_route = [this] { return retire; };
    routes.ensure_command = [] { return std::optional<std::filesystem::path>(); };
    return TrayModel(
        [this] {
          // One "tick" is logged for each read of the state, which lets the tests see when a
          // refresh happens. The reader returns a copy, so later edits show only after another
          // read.
          log->push_back("tick");
          return state;
        },
        routes);
  }
};

TEST(PelmoraTrayTest, BuildsRefreshesTogglesAndQuits) {
  FakeMenuBar bar;
  Desk desk;
  desk.log = &bar.log;
  desk.retire = true;
  std::vector<std::string> opened;
  PelmoraTray app(bar, desk.model(), [&](const std::string& url) { opened.push_back(url); });

  EXPECT_EQ(bar.application.name, "Pelmora");
  EXPECT_EQ(bar.application.title, std::nullopt);  // no session: the icon alone
  EXPECT_TRUE(bar.application.template_image);
  EXPECT_FALSE(bar.application.quit_button);
  EXPECT_TRUE(bar.application.icon.ends_with("/pelmora_shell/assets/menubar@2x.png")) << bar.application.icon;
  ASSERT_EQ(bar.menu.size(), 9u);
  EXPECT_EQ(bar.menu[4], nullptr);
  EXPECT_EQ(bar.menu[7], nullptr);
  std::vector<std::string> texts;
  // Skips 4 and 7, the separators, which have no text.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8}) texts.push_back(bar.at(i).text);
  EXPECT_EQ(texts, (std::vector<std::string>{"acme", "No sessions \u2014 start one with `pelmora run claude`",
                                             "Today: 3 requests, 48,310 tokens saved",
                                             "Optimization on \u2014 default settings",
                                             "Compress code in new sessions", "Open dashboard", "Quit Pelmora"}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(bar.at(i).handler) << i;
  EXPECT_TRUE(bar.at(5).state());
  // The notice, then the first refresh, then the timer.
  EXPECT_EQ(bar.log, (std::vector<std::string>{"notification Pelmora | Claude Code route removed | The old local route "
                                               "pointed at a port nothing serves. Start Claude Code with `pelmora run "
                                               "claude`.",
                                               "tick", "timer start"}));
  ASSERT_NE(bar.the_timer, nullptr);
  EXPECT_EQ(bar.the_timer->seconds, 20);

  // Two sessions: the count beside the icon.
  desk.state.set("sessions", core::Json(2));
  // Stands for the timer firing: the new count reaches the title and the sessions line only
  // through this refresh.
  bar.the_timer->handler();
  EXPECT_EQ(bar.application.title, std::optional<std::string>("2"));
  EXPECT_EQ(bar.at(1).text, "2 sessions running");

  // The code switch passes the state its check mark shows, then refreshes.
  bar.log.clear();
  // The item is ticked, so the click sends "off"; the route clears the flag, and the refresh that
  // follows unticks the item.
  bar.click(5);
  EXPECT_EQ(bar.log, (std::vector<std::string>{"set_code off", "tick"}));
  EXPECT_FALSE(bar.at(5).state());
  bar.at(5).set_state(false);
  // From the unticked state the same click sends a choice other than "off", so the flag and the
  // check mark come back on.
  bar.click(5);
  EXPECT_TRUE(bar.at(5).state());

  bar.click(6);
  EXPECT_EQ(opened, std::vector<std::string>{TrayModel::dashboard_url()});

  // Quit stops the timer before the loop ends.
  bar.log.clear();
  app.run();
  EXPECT_EQ(bar.log, (std::vector<std::string>{"run", "timer stop", "quit"}));
  EXPECT_FALSE(bar.the_timer->running);
}

TEST(TrayMainTest, PicksTheFrontEndOfThePlatform) {
  struct Case {
    std::optional<std::string> platform;
    int status;
    std::string ran;
    std::string err;
  };
  const std::string no_tray = std::string(NO_TRAY) + "\n";
  // Names are matched with case and not by a part of them: "Darwin" and "cygwin" get the message
  // and status 1, though "darwin" and "win32" are served.
  const Case cases[] = {
      {"linux", 7, "systray", ""},
      {"linux2", 7, "systray", ""},
      {"win32", 7, "systray", ""},
      {std::nullopt, 7, "systray", ""},  // this build's: Linux
      {"darwin", 0, "menubar model", ""},
      {"Darwin", 1, "", no_tray},
      {"freebsd13", 1, "", no_tray},
      {"cygwin", 1, "", no_tray},
  };
  for (const Case& c : cases) {
    std::string ran;
    FakeMenuBar bar;
    Desk desk;
    desk.log = &bar.log;
    Platform platform;
    platform.name = c.platform;
    platform.systray = [&](std::ostream&) {
      ran += "systray";
      // A status that main would not produce by itself in these cases, so seeing it again shows
      // that the front end's result is passed through.
      return 7;
    };
    platform.menubar = [&]() -> std::unique_ptr<MenuBar> {
      ran += "menubar";
      // Its run clicks Quit at once, so the darwin case returns 0 instead of waiting in a loop.
      return std::make_unique<FakeMenuBar>();
    };
    platform.model = [&] {
      // The leading space makes the order visible: "menubar model" means the toolkit was obtained
      // before the model was built.
      ran += " model";
      return desk.model();
    };
    std::ostringstream err;
    EXPECT_EQ(main(err, platform), c.status) << c.platform.value_or("(build)");
    EXPECT_EQ(ran, c.ran) << c.platform.value_or("(build)");
    EXPECT_EQ(err.str(), c.err) << c.platform.value_or("(build)");
  }
}

TEST(TrayMainTest, TheMenuBarToolkitIsRequiredWhereItIsUsed) {
  // Keeps the built-in toolkit factory and replaces just the name and the model, so the failure
  // comes from the real factory.
  Platform platform = Platform::builtin();
  platform.name = "darwin";
  bool built = false;
  platform.model = [&] {
    built = true;
    return TrayModel([] { return core::JsonObject(); });
  };
  std::ostringstream err;
  // A missing toolkit leaves main as an exception, unlike an unsupported platform, which gives a
  // message and status 1. The model must still be unbuilt by then.
  EXPECT_THROW(main(err, platform), brindlecoast::core::RuntimeFailure);
  EXPECT_FALSE(built);
}

}  // namespace
}  // namespace pelmora_shell::tray
