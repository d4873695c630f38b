// The Linux and Windows tray front end on a fake toolkit: the menu it
// builds, what refreshes and clicks do, and its two threads.

#include "pelmora_shell/systray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "brindlecoast/core/json.hpp"
#include "fake_toolkit.hpp"
#include "support/process.hpp"

namespace pelmora_shell::systray {
namespace {

namespace core = brindlecoast::core;
using tray_model::Routes;
using tray_model::TrayModel;
using tray_toolkit::fake::Drawn;
using tray_toolkit::fake::FakeIcon;
using tray_toolkit::fake::FakeToolkit;
using namespace std::chrono_literals;

// The desktop's state as the summary gives it, changed by the test and by
// the fake switch, read by every tick.
class Desk {
 public:
  void set(const char* member, core::Json value) {
    const std::lock_guard lock(mutex_);
    state_.set(member, std::move(value));
  }
  core::JsonObject tick() {
    const std::lock_guard lock(mutex_);
    ++ticks_;
    if (fail_after_ && ticks_ > *fail_after_) throw std::runtime_error("database gone");
    return state_;
  }
  void fail_after(int ticks) {
    const std::lock_guard lock(mutex_);
    fail_after_ = ticks;
  }
  int ticks() {
    const std::lock_guard lock(mutex_);
    return ticks_;
  }
  std::vector<std::string> switched() {
    const std::lock_guard lock(mutex_);
    return switched_;
  }

  TrayModel model() {
    Routes routes;
    routes.set_code = [this](const std::string& choice) {
      const std::lock_guard lock(mutex_);
      switched_.push_back(choice);
      state_.set("code", core::Json(choice != "off"));
    };
    routes.retire_local_route = [] { return false; };
    routes.ensure_command = [] { return std::optional<std::filesystem::path>("/home/u/.local/bin/pelmora"); };
    return TrayModel([this] { return tick(); }, routes);
  }

 private:
  std::mutex mutex_;
  core::JsonObject state_ =
      core::loads(R"({"signed_in":false,"sessions":0,"requests":0,"saved_tokens":0,"code":true})").as_object();
  int ticks_ = 0;
  std::optional<int> fail_after_;
  std::vector<std::string> switched_;
};

struct Told {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    const std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> all() {
    const std::lock_guard lock(mutex);
    return lines;
  }
};

Outside outside_for(Told& told, std::chrono::milliseconds interval, std::ostream& err) {
  Outside outside;
  outside.notify = [&told](const std::string& title, const std::string& message) {
    told.add("notify " + title + " | " + message);
  };
  outside.open_browser = [&told](const std::string& url) { told.add("open " + url); };
  outside.interval = interval;
  outside.image = "/app/pelmora_shell/assets/tray.png";
  outside.err = &err;
  return outside;
}

std::vector<std::string> texts(const std::vector<Drawn>& drawn) {
  std::vector<std::string> out;
  for (const Drawn& d : drawn) out.push_back(d.separator ? "---" : d.text);
  return out;
}

bool wait_for(const std::function<bool()>& done) { return test_support::wait_until(done, 10s); }

// A tray over the fake desk and toolkit, run on a thread of its own as a
// program's main thread would run it.
class SystrayTest : public ::testing::Test {
 protected:
  std::future<bool> start() {
    return std::async(std::launch::async, [this] { return run(toolkit, model, outside); });
  }

  Desk desk;
  const TrayModel model = desk.model();
  FakeToolkit toolkit;
  Told told;
  std::ostringstream err;
  Outside outside = outside_for(told, 20ms, err);
};

TEST_F(SystrayTest, MenuLinesFollowEveryRefreshAndClicksActConcurrent) {
  outside.interval = 50ms;
  std::future<bool> ran = start();
  FakeIcon* icon = toolkit.icon();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->name(), "Pelmora");
  EXPECT_EQ(toolkit.image_path, "/app/pelmora_shell/assets/tray.png");
  // The start notice goes out through the desktop's notification.
  ASSERT_TRUE(wait_for([&] { return !told.all().empty(); }));
  EXPECT_EQ(told.all().front(),
            "notify Pelmora is ready | Added the `pelmora` command to /home/u/.local/bin. In a terminal: "
            "`pelmora login`, then `pelmora run claude`.");

  const std::vector<Drawn> first = icon->drawn();
  EXPECT_EQ(texts(first), (std::vector<std::string>{"Not signed in \u2014 run `pelmora login`",
                                                    "No sessions \u2014 start one with `pelmora run claude`",
                                                    "Today: 0 requests, 0 tokens saved",
                                                    "Optimization on \u2014 default settings", "---",
                                                    "Compress code in new sessions", "Open dashboard", "---",
                                                    "Quit Pelmora"}));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(first[i].enabled) << i;
    EXPECT_FALSE(first[i].action) << i;
    EXPECT_FALSE(first[i].checked) << i;
  }
  EXPECT_EQ(first[5].checked, true);
  EXPECT_EQ(icon->titles().front(), "Pelmora");

  // A session starts and the user signs in: the four lines and the tooltip
  // follow at the next refresh, not only the tooltip.
  desk.set("sessions", core::Json(1));
  desk.set("signed_in", core::Json(true));
  desk.set("tenant", core::Json("acme"));
  desk.set("saved_tokens", core::Json(1234567));
  ASSERT_TRUE(wait_for([&] { return icon->drawn()[1].text == "1 session running"; }));
  EXPECT_EQ(icon->drawn()[0].text, "acme");
  EXPECT_EQ(icon->drawn()[2].text, "Today: 0 requests, 1,234,567 tokens saved");
  ASSERT_TRUE(wait_for([&] { return icon->titles().back() == "acme"; }));
  EXPECT_GE(icon->images(), 1);

  // The code item passes what a fresh view says, then the tick follows.
  icon->click(5);
  icon->settle();
  ASSERT_TRUE(wait_for([&] { return icon->drawn()[5].checked == false; }));
  icon->click(5);
  icon->settle();
  ASSERT_TRUE(wait_for([&] { return icon->drawn()[5].checked == true; }));
  EXPECT_EQ(desk.switched(), (std::vector<std::string>{"off", "default"}));

  icon->click(6);
  icon->click(0);  // an information line: no action
  icon->settle();
  EXPECT_EQ(told.all().back(), "open " + TrayModel::dashboard_url());

  icon->click(8);
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ran.get());
  // Both threads have ended: no tick after the run returned.
  const int ticks = desk.ticks();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(desk.ticks(), ticks);
  EXPECT_EQ(err.str(), "");
}

TEST_F(SystrayTest, AFailedRefreshEndsTheTickerButNotTheMenu) {
  // The start chores, the menu's first view and the first refresh pass.
  desk.fail_after(3);
  std::future<bool> ran = start();
  FakeIcon* icon = toolkit.icon();
  ASSERT_NE(icon, nullptr);
  // The ticker ends at its first failing refresh: the ticks stop.
  ASSERT_TRUE(wait_for([&] {
    const int before = desk.ticks();
    std::this_thread::sleep_for(100ms);
    return before > 3 && desk.ticks() == before;
  }));
  icon->click(6);
  icon->click(8);
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ran.get());
  EXPECT_EQ(told.all().back(), "open " + TrayModel::dashboard_url());
  EXPECT_EQ(err.str(), "pelmora: the tray stopped refreshing: database gone\n");
}

TEST_F(SystrayTest, AReportWaitingOnTheNetworkHoldsUpNeitherMenuNorQuitConcurrent) {
  // A report that hangs until the test lets it go; what it shares with the
  // test outlives both.
  struct Hang {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> rounds{0};
  };
  const auto hang = std::make_shared<Hang>();
  outside.report = [hang] {
    ++hang->rounds;
    hang->released.wait();
  };
  std::future<bool> ran = start();
  FakeIcon* icon = toolkit.icon();
  ASSERT_NE(icon, nullptr);
  ASSERT_TRUE(wait_for([&] { return hang->rounds == 1; }));
  desk.set("sessions", core::Json(2));
  ASSERT_TRUE(wait_for([&] { return icon->drawn()[1].text == "2 sessions running"; }));
  const auto quit_at = std::chrono::steady_clock::now();
  icon->click(8);
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  // The report was left to run out: the tray says so, and quit took only
  // the grace it gives a report.
  EXPECT_FALSE(ran.get());
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 5s);
  hang->release.set_value();
  EXPECT_EQ(hang->rounds, 1);
}

TEST_F(SystrayTest, AnImageThatCannotBeOpenedEndsTheStart) {
  outside.image = "/app/missing.png";
  EXPECT_THROW(run(toolkit, model, outside), std::runtime_error);
  EXPECT_EQ(toolkit.icon(0ms), nullptr);
}

}  // namespace
}  // namespace pelmora_shell::systray
