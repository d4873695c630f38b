// build/bin/pelmora-tray on a desktop of its own: a virtual display and a
// private session bus (`dbus-run-session -- xvfb-run -a`). With our
// StatusNotifierWatcher on the bus the tray is a notification item whose
// menu is read and clicked over D-Bus (com.canonical.dbusmenu, by gdbus);
// without one it is an XEmbed icon in a system tray panel (trayer), opened
// and used with xdotool.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/desktop/process.hpp"
#include "pelmora_shell/supervisor.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using pelmora_shell::desktop::Child;
using pelmora_shell::desktop::SpawnOptions;
using test_support::built_executable;
using test_support::read_file;
using test_support::run_process;
using test_support::ScratchDir;
using test_support::wait_until;
using namespace std::chrono_literals;

// One program the test started, its output in `log`, ended with the test.
class Started {
 public:
  Started(const std::vector<std::string>& argv, const std::vector<std::string>& environment, fs::path log,
          bool own_group = false)
      : log_(std::move(log)) {
    const brindlecoast::core::Descriptor out(::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    SpawnOptions options;
    options.stdout_fd = out.get();
    options.stderr_fd = out.get();
    options.new_session = own_group;
    options.environment = environment;
    child_.emplace(pelmora_shell::desktop::spawn(argv, options));
    group_ = own_group;
  }
  ~Started() {
    if (child_->exited()) return;
    signal_all(SIGTERM);
    if (!child_->wait_until(std::chrono::steady_clock::now() + 5s)) {
      signal_all(SIGKILL);
      child_->wait();
    }
  }
  Child& child() { return *child_; }
  std::string output() const { return read_file(log_); }

 private:
  void signal_all(int signal) {
    if (group_) {
      ::kill(-child_->pid(), signal);
    } else {
      child_->signal(signal);
    }
  }
  fs::path log_;
  std::optional<Child> child_;
  bool group_ = false;
};

// The virtual display and the session bus, held open by a shell that writes
// their addresses out and waits; the whole group ends with the object.
class Desktop {
 public:
  // xvfb-run -a takes the first display number without a lock file, and
  // two servers starting at once may take the same one: the loser's run
  // ends at once, and it tries again from another number.
  explicit Desktop(const ScratchDir& dir) : log_(dir / "desktop.log") {
    const fs::path file = dir / "desktop";
    for (int attempt = 0; attempt < 4 && !up(); ++attempt) {
      const int first = 100 + static_cast<int>((::getpid() * 7 + attempt * 131) % 800);
      holder_.emplace(
          std::vector<std::string>{
              "/usr/bin/dbus-run-session", "--", "/usr/bin/xvfb-run", "-a", "-n", std::to_string(first), "-s",
              "-screen 0 1280x800x24", "/bin/sh", "-c",
              "printf '%s\\n%s\\n%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\" \"$DISPLAY\" \"$XAUTHORITY\" > \"$1.tmp\" "
              "&& mv \"$1.tmp\" \"$1\" && exec sleep 600",
              "sh", file.string()},
          inherited(), log_, true);
      if (!wait_until([&] { return fs::exists(file) || holder_->child().exited(); }, 30s) || !fs::exists(file)) {
        continue;
      }
      std::istringstream lines(read_file(file));
      std::getline(lines, bus_);
      std::getline(lines, display_);
      std::getline(lines, xauthority_);
    }
  }
  bool up() const { return !bus_.empty() && !display_.empty(); }
  std::string log() const { return read_file(log_); }

  // Our environment without any desktop, session or state of the user's,
  // with this desktop's, and `extra` on top.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> out = inherited();
    out.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
    out.push_back("DISPLAY=" + display_);
    out.push_back("XAUTHORITY=" + xauthority_);
    // No accessibility bus: nothing here reads it, and starting one is slow.
    out.push_back("NO_AT_BRIDGE=1");
    // A name given in `extra` replaces the one above: the first of two
    // would be the one a program reads.
    for (const std::string& entry : extra) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(out, [&](const std::string& have) { return have.starts_with(name); });
      out.push_back(entry);
    }
    return out;
  }

  // A tool of the desktop, run to its end.
  test_support::ProcessResult tool(std::vector<std::string> argv) const {
    std::vector<std::string> command = {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + bus_, "DISPLAY=" + display_,
                                        "XAUTHORITY=" + xauthority_};
    command.insert(command.end(), argv.begin(), argv.end());
    return run_process(command);
  }

 private:
  static std::vector<std::string> inherited() {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view item(*entry);
      bool drop = false;
      for (const std::string_view name : {"DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "XAUTHORITY=",
                                          "HOME=", "PATH=", "LSAN_OPTIONS="}) {
        drop = drop || item.starts_with(name);
      }
      drop = drop || item.starts_with("PELMORA_") || item.starts_with("MORROWGATHER_");
      if (!drop) out.emplace_back(item);
    }
    out.push_back("PATH=/usr/bin:/bin");
    return out;
  }

  fs::path log_;
  std::optional<Started> holder_;
  std::string bus_;
  std::string display_;
  std::string xauthority_;
};

// The state of one user: a home folder, a notify-send that records its
// arguments, and the tray's environment over it.
struct User {
  ScratchDir home{"pelmora-tray-home-"};
  fs::path bin = home / "fake-bin";
  fs::path state = home / ".pelmora";

  User() {
    fs::create_directories(bin);
    test_support::write_file(bin / "notify-send",
                             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.args\"; done\n");
    fs::permissions(bin / "notify-send", fs::perms::owner_all);
  }
  // `gateway`: the account service; by default none that answers, so
  // nothing leaves the machine.
  std::vector<std::string> environment(const Desktop& desktop,
                                       const std::string& gateway = "http://127.0.0.1:9") const {
    const char* source = std::getenv("PELMORA_SOURCE_DIR");
    const std::string suppressions = (fs::path(source != nullptr ? source : ".") / "tests/support/lsan-tray.supp");
    return desktop.environment({"HOME=" + home.path().string(), "PATH=" + bin.string() + ":/usr/bin:/bin",
                                "LSAN_OPTIONS=suppressions=" + suppressions + ":print_suppressions=0",
                                "PELMORA_GATEWAY=" + gateway});
  }
};

// One entry of the exported menu.
struct Item {
  int id = 0;
  std::string label;
  bool separator = false;
  bool enabled = true;
  std::optional<int> toggle;
};

std::vector<Item> parse_layout(const std::string& text) {
  static const std::regex item(R"(\((\d+), \{([^{}]*)\}, @av \[\]\))");
  static const std::regex label(R"('label': <'([^']*)'>)");
  static const std::regex toggle(R"('toggle-state': <(-?\d+)>)");
  std::vector<Item> items;
  for (std::sregex_iterator it(text.begin(), text.end(), item), end; it != end; ++it) {
    Item entry;
    entry.id = std::stoi((*it)[1]);
    const std::string props = (*it)[2];
    std::smatch m;
    if (std::regex_search(props, m, label)) entry.label = m[1];
    if (std::regex_search(props, m, toggle)) entry.toggle = std::stoi(m[1]);
    entry.separator = props.find("'type': <'separator'>") != std::string::npos;
    entry.enabled = props.find("'enabled': <false>") == std::string::npos;
    items.push_back(entry);
  }
  return items;
}

// The tray as a notification item: its bus name and the object path of
// its menu.
struct ItemAddress {
  std::string bus;
  std::string item;
  std::string menu;
};

class Menu {
 public:
  Menu(const Desktop& desktop, ItemAddress address) : desktop_(desktop), address_(std::move(address)) {}

  std::vector<Item> read() const {
    const auto result = desktop_.tool({"gdbus", "call", "--session", "--dest", address_.bus, "--object-path",
                                       address_.menu, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1",
                                       "@as []"});
    return result.status == 0 ? parse_layout(result.out) : std::vector<Item>{};
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const Item& item : read()) {
      if (!item.separator) out.push_back(item.label);
    }
    return out;
  }
  std::optional<Item> find(const std::string& label) const {
    for (const Item& item : read()) {
      if (item.label == label) return item;
    }
    return std::nullopt;
  }
  bool click(const std::string& label) const {
    const std::optional<Item> item = find(label);
    if (!item) return false;
    return desktop_.tool({"gdbus", "call", "--session", "--dest", address_.bus, "--object-path", address_.menu,
                          "--method", "com.canonical.dbusmenu.Event", "--", std::to_string(item->id), "clicked",
                          "<0>", "0"})
               .status == 0;
  }
  std::string property(const std::string& name) const {
    return desktop_
        .tool({"gdbus", "call", "--session", "--dest", address_.bus, "--object-path", address_.item, "--method",
               "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name})
        .out;
  }

 private:
  const Desktop& desktop_;
  ItemAddress address_;
};

const std::string kCode = "Compress code in new sessions";

// The first item our watcher saw register, with its menu's path.
std::optional<ItemAddress> registered_item(const Desktop& desktop, const Started& watcher,
                                           std::chrono::milliseconds limit) {
  static const std::regex line(R"(registered (\S+) (\S+)\n)");
  std::smatch registered;
  std::string lines;
  if (!wait_until(
          [&] {
            lines = watcher.output();
            return std::regex_search(lines, registered, line);
          },
          limit)) {
    return std::nullopt;
  }
  ItemAddress address{registered[1], registered[2], ""};
  const std::string property =
      desktop
          .tool({"gdbus", "call", "--session", "--dest", address.bus, "--object-path", address.item, "--method",
                 "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"})
          .out;
  std::smatch path;
  if (!std::regex_search(property, path, std::regex(R"(objectpath '([^']+)')"))) return std::nullopt;
  address.menu = path[1];
  return address;
}

// A loopback port that takes connections (the system completes them) and
// never answers: an account service gone silent.
struct SilentService {
  brindlecoast::core::Descriptor fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  SilentService() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd.get(), 16);
    socklen_t size = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // True once a client has connected (and is waiting for an answer).
  bool called() const {
    pollfd one{fd.get(), POLLIN, 0};
    return ::poll(&one, 1, 0) == 1;
  }
};

TEST(TrayDesktopTest, NotificationItemMenuReadsClicksAndQuitsLeavingSessionsRunning) {
  const ScratchDir dir("pelmora-tray-desktop-");
  const Desktop desktop(dir);
  ASSERT_TRUE(desktop.up()) << desktop.log();
  const User user;
  const Started watcher({built_executable("tests/fake-sni-watcher")}, desktop.environment(), dir / "watcher.log");
  ASSERT_TRUE(wait_until([&] { return watcher.output().find("ready\n") != std::string::npos; }, 20s))
      << watcher.output();

  // On a machine loaded by a whole parallel test run, the toolkit's first
  // connection to the fresh session bus has once failed (GLib's assertion
  // on a missing connection), and such a tray never registers; it is then
  // started once more. Any other failure to register fails the test.
  std::optional<Started> started;
  std::optional<ItemAddress> address;
  for (int attempt = 0; attempt < 2 && !address; ++attempt) {
    started.reset();
    started.emplace(std::vector<std::string>{built_executable("bin/pelmora-tray")}, user.environment(desktop),
                    dir / ("tray-" + std::to_string(attempt) + ".log"));
    address = registered_item(desktop, watcher, attempt == 0 ? 30s : 60s);
    if (!address && started->output().find("G_IS_DBUS_CONNECTION") == std::string::npos) break;
  }
  Started& tray = *started;
  ASSERT_TRUE(address) << watcher.output() << tray.output();
  const Menu menu(desktop, *address);

  EXPECT_EQ(menu.labels(), (std::vector<std::string>{"Not signed in \u2014 run `pelmora login`",
                                                     "No sessions \u2014 start one with `pelmora run claude`",
                                                     "Today: 0 requests, 0 tokens saved",
                                                     "Optimization on \u2014 default settings", kCode,
                                                     "Open dashboard", "Quit Pelmora"}));
  const std::vector<Item> items = menu.read();
  ASSERT_EQ(items.size(), 9u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(items[i].enabled) << items[i].label;
  EXPECT_TRUE(items[4].separator);
  EXPECT_TRUE(items[7].separator);
  EXPECT_EQ(items[5].toggle, 1);
  EXPECT_NE(menu.property("Id").find("'Pelmora'"), std::string::npos);
  // The tooltip (the item's title) follows the status line.
  ASSERT_TRUE(wait_until([&] { return menu.property("Title").find("Not signed in") != std::string::npos; }, 30s));
  // The start notice: the command link this installation lacked.
  ASSERT_TRUE(wait_until([&] { return fs::exists(user.bin / "notify-send.args"); }, 10s));
  EXPECT_EQ(read_file(user.bin / "notify-send.args"),
            "Pelmora is ready\nAdded the `pelmora` command to " + (user.home / ".local/bin").string() +
                ". In a terminal: `pelmora login`, then `pelmora run claude`.\n");

  // The code item: unticking switches code compression off for new
  // sessions, ticking again returns to the default.
  ASSERT_TRUE(menu.click(kCode));
  ASSERT_TRUE(wait_until([&] { return fs::exists(user.state / "code.off"); }, 10s));
  ASSERT_TRUE(wait_until([&] { return menu.find(kCode)->toggle == 0; }, 10s));
  ASSERT_TRUE(menu.click(kCode));
  ASSERT_TRUE(wait_until([&] { return !fs::exists(user.state / "code.off"); }, 10s));
  ASSERT_TRUE(wait_until([&] { return menu.find(kCode)->toggle == 1; }, 10s));

  // A session starts meanwhile: the sessions line follows within a refresh.
  const test_support::ScopedEnv healthy("PELMORA_FAKE_OPTIMIZER", "healthy");
  const std::shared_ptr<pelmora_shell::supervisor::Supervisor> session = pelmora_shell::supervisor::Supervisor::create(
      {.home = user.state, .executable = built_executable("tests/fake-optimizer")});
  session->start();
  ASSERT_TRUE(wait_until([&] { return menu.labels().at(1) == "1 session running"; }, 25s)) << menu.labels().at(1);

  ASSERT_TRUE(menu.click("Quit Pelmora"));
  ASSERT_TRUE(tray.child().wait_until(std::chrono::steady_clock::now() + 20s)) << tray.output();
  EXPECT_EQ(tray.child().exit_status(), 0) << tray.output();
  // Quitting the tray ended no session.
  EXPECT_TRUE(session->optimizer_alive());
  EXPECT_EQ(session->probe_optimizer(), pelmora_shell::supervisor::Health::ready);
  session->stop();
}

TEST(TrayDesktopTest, ASilentAccountServiceHoldsUpNeitherTheMenuNorQuit) {
  const ScratchDir dir("pelmora-tray-silent-");
  const Desktop desktop(dir);
  ASSERT_TRUE(desktop.up()) << desktop.log();
  const User user;
  // Signed in, with a finished request whose meters are due at once.
  fs::create_directories(user.state);
  test_support::write_file(user.state / "pilot.key", "K");
  test_support::write_file(user.state / "tenant", "acme");
  {
    brindlecoast::service::storage::Store store("sqlite:///" + (user.state / "local.sqlite").string(), "", true, "",
                                                brindlecoast::service::storage_modules());
    store.tx([&](brindlecoast::service::sql::Connection& c) {
      c.execute("INSERT INTO requests (id, tenant, started, finished, state, model, input_tokens, cached_tokens, "
                "output_tokens, local_saved_tokens, estimated_tokens, reserved_cost) VALUES ('r1', 'local', 1000, "
                "1001, 'complete', 'm', 100, 10, 5, 3, 0, 0)");
    });
    store.close();
  }
  const SilentService silent;
  const Started watcher({built_executable("tests/fake-sni-watcher")}, desktop.environment(), dir / "watcher.log");
  ASSERT_TRUE(wait_until([&] { return watcher.output().find("ready\n") != std::string::npos; }, 20s));
  const auto started = std::chrono::steady_clock::now();
  Started tray({built_executable("bin/pelmora-tray")}, user.environment(desktop, silent.url()), dir / "tray.log");
  const std::optional<ItemAddress> address = registered_item(desktop, watcher, 60s);
  ASSERT_TRUE(address) << watcher.output() << tray.output();
  const Menu menu(desktop, *address);
  const std::vector<std::string> labels = menu.labels();
  // The menu is up well before the post's 15 s could end (a start under
  // the sanitizers takes a second or two), and reads at once.
  const auto drawn = std::chrono::steady_clock::now() - started;
  EXPECT_LT(drawn, 10s) << std::chrono::duration<double>(drawn).count();
  ASSERT_EQ(labels.size(), 7u);
  EXPECT_EQ(labels[0], "acme");
  // The meter post is out, waiting for its answer.
  ASSERT_TRUE(wait_until([&] { return silent.called(); }, 20s));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(menu.labels().size(), 7u);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  // Quit does not wait for the post either.
  const auto quit = std::chrono::steady_clock::now();
  ASSERT_TRUE(menu.click("Quit Pelmora"));
  ASSERT_TRUE(tray.child().wait_until(std::chrono::steady_clock::now() + 10s)) << tray.output();
  EXPECT_LT(std::chrono::steady_clock::now() - quit, 6s);
  EXPECT_EQ(tray.child().exit_status(), 0) << tray.output();
}

TEST(TrayDesktopTest, WithoutAWatcherTheIconSitsInTheSystemTray) {
  const ScratchDir dir("pelmora-tray-panel-");
  const Desktop desktop(dir);
  ASSERT_TRUE(desktop.up()) << desktop.log();
  const User user;
  const Started panel({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                       "200", "--height", "32"},
                      desktop.environment(), dir / "trayer.log");
  const auto windows = [&] { return desktop.tool({"xwininfo", "-root", "-tree"}).out; };
  ASSERT_TRUE(wait_until([&] { return windows().find("(\"panel\" \"trayer\")") != std::string::npos; }, 20s))
      << panel.output();

  Started tray({built_executable("bin/pelmora-tray")}, user.environment(desktop), dir / "tray.log");
  // The icon, by its name, embedded in the panel.
  ASSERT_TRUE(wait_until([&] { return windows().find("(\"Pelmora\" \"Pelmora\")") != std::string::npos; }, 60s))
      << windows() << tray.output();
  const auto found = desktop.tool({"xdotool", "search", "--class", "^Pelmora$"});
  ASSERT_EQ(found.status, 0) << found.err;
  const std::string icon = found.out.substr(0, found.out.find('\n'));
  // A click opens the menu, a popup of the tray's own.
  static const std::regex popup(R"("pelmora-tray": \("pelmora-tray" "Pelmora-tray"\)\s+([0-9]+)x([0-9]+))");
  const auto menu_open = [&] {
    const std::string all = windows();
    for (std::sregex_iterator it(all.begin(), all.end(), popup), end; it != end; ++it) {
      if (std::stoi((*it)[1]) > 100 && std::stoi((*it)[2]) > 100) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(
      [&] {
        desktop.tool({"xdotool", "mousemove", "--window", icon, "8", "8", "click", "1"});
        return wait_until(menu_open, 2s);
      },
      20s))
      << windows();
  // The last entry is Quit.
  desktop.tool({"xdotool", "key", "Up", "Return"});
  ASSERT_TRUE(tray.child().wait_until(std::chrono::steady_clock::now() + 20s)) << tray.output();
  EXPECT_EQ(tray.child().exit_status(), 0) << tray.output();
  // Embedding the icon leaves nothing of GTK's on the console.
  EXPECT_EQ(tray.output().find("CRITICAL"), std::string::npos) << tray.output();
}

}  // namespace
