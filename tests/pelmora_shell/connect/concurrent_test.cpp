// Many writers of one settings file at once, as the tray, the launchers of
// several `pelmora run claude` and a `pelmora disconnect` are: no update is
// lost, no reader sees a partial file, and a writer killed in the middle
// leaves the old file or the new one.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/connect.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::connect {
namespace {

namespace core = brindlecoast::core;
namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::ScratchDir;
using test_support::write_file;

constexpr int kWorkers = 20;
constexpr int kRounds = 15;

struct Files {
  ScratchDir dir;
  fs::path settings = dir / "settings.json";
  fs::path config = dir / ".claude.json";
  ScopedEnv settings_env{"PELMORA_CLAUDE_SETTINGS", settings.string()};
  ScopedEnv config_env{"PELMORA_CLAUDE_CONFIG", config.string()};
  ScopedEnv path{"PATH", (dir / "no-bin").string()};

  Files() {
    write_file(settings, R"({"theme": "dark", "env": {"KEEP": "1"}, "permissions": {"allow": ["Bash"]}})");
    write_file(config, R"({"projects": {"/w": {}}, "mcpServers": {"other": {"command": "o"}}})");
  }
};

// One worker's loop: an older version writes its route and MCP entry back
// (each a locked read-modify-write that also counts the worker's rounds),
// then the route goes again by disconnect or by retirement.
void work(int worker) {
  const fs::path settings = settings_path();
  const fs::path config = claude_config_path();
  const std::string mark = "w" + std::to_string(worker);
  for (int round = 1; round <= kRounds; ++round) {
    {
      Locked lock(settings);
      core::JsonObject value = load_settings(settings);
      core::Json& env = value["env"];
      if (!env.is_object()) env = core::Json::object();
      env.as_object().set("ANTHROPIC_BASE_URL", "http://127.0.0.1:8830");
      env.as_object().set("ANTHROPIC_CUSTOM_HEADERS", "x-pelmora-key: k");
      value.set(mark, round);
      write_settings(settings, value);
    }
    {
      Locked lock(config);
      core::JsonObject value = load_settings(config);
      value["mcpServers"].as_object().set("pelmora", core::Json::object({{"url", "http://localhost:8831/mcp"}}));
      value.set(mark, round);
      write_settings(config, value);
    }
    if (worker % 2 == 0) {
      retire_local_route();
    } else {
      disconnect("quiet", false);
    }
  }
}

// Reads both files without the lock until told to stop: each read must be a
// whole object with the foreign members in it.
void read_until(const std::atomic<bool>& stop, std::atomic<int>& bad) {
  while (!stop.load()) {
    try {
      core::JsonObject settings = load_settings(settings_path());
      core::JsonObject config = load_settings(claude_config_path());
      if (settings.find("theme") == nullptr || settings.find("permissions") == nullptr ||
          config.find("projects") == nullptr) {
        ++bad;
      }
    } catch (const std::exception&) {
      ++bad;
    }
  }
}

void expect_every_round_kept(const Files& files) {
  // One last retirement takes whatever route a late writer left.
  retire_local_route();
  disconnect("quiet", false);
  const core::JsonObject settings = load_settings(files.settings);
  const core::JsonObject config = load_settings(files.config);
  for (int worker = 0; worker < kWorkers; ++worker) {
    const std::string mark = "w" + std::to_string(worker);
    EXPECT_EQ(settings.find(mark) ? *settings.find(mark) : core::Json(), core::Json(kRounds)) << mark;
    EXPECT_EQ(config.find(mark) ? *config.find(mark) : core::Json(), core::Json(kRounds)) << mark;
  }
  EXPECT_EQ(settings.at("theme"), core::Json("dark"));
  EXPECT_EQ(settings.at("env"), core::loads(R"({"KEEP": "1"})"));
  EXPECT_EQ(settings.at("permissions"), core::loads(R"({"allow": ["Bash"]})"));
  EXPECT_EQ(config.at("projects"), core::loads(R"({"/w": {}})"));
  EXPECT_EQ(config.at("mcpServers"), core::loads(R"({"other": {"command": "o"}})"));
}

TEST(SettingsConcurrentTest, ThreadsLoseNoUpdateAndReadersSeeWholeFiles) {
  Files files;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  testing::internal::CaptureStdout();
  std::thread reader(read_until, std::cref(stop), std::ref(bad));
  std::vector<std::thread> workers;
  std::atomic<int> failed{0};
  for (int worker = 0; worker < kWorkers; ++worker) {
    workers.emplace_back([worker, &failed] {
      try {
        work(worker);
      } catch (const std::exception&) {
        ++failed;
      }
    });
  }
  for (std::thread& thread : workers) thread.join();
  stop = true;
  reader.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  expect_every_round_kept(files);
}

// Processes share no thread-local state and no descriptor: only the lock
// file's flock keeps them apart.
TEST(SettingsConcurrentTest, ProcessesLoseNoUpdateAndReadersSeeWholeFiles) {
  Files files;
  std::vector<pid_t> children;
  for (int worker = 0; worker < kWorkers; ++worker) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      int status = 1;
      try {
        work(worker);
        status = 0;
      } catch (...) {
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader(read_until, std::cref(stop), std::ref(bad));
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  testing::internal::CaptureStdout();
  expect_every_round_kept(files);
  testing::internal::GetCapturedStdout();
}

// A writer killed at any moment leaves the file holding the old value or the
// new one, whole.
TEST(SettingsConcurrentTest, AWriterKilledMidWriteLeavesOldOrNew) {
  ScratchDir dir;
  const fs::path file = dir / "settings.json";
  core::JsonObject a, b;
  a.set("v", std::string(300000, 'a'));
  b.set("v", std::string(300000, 'b'));
  write_settings(file, a);
  std::mt19937 random(12345);
  for (int attempt = 0; attempt < 20; ++attempt) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        write_settings(file, b);
        write_settings(file, a);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const core::JsonObject now = load_settings(file);
    EXPECT_TRUE(now.identical(a) || now.identical(b)) << "attempt " << attempt;
    // The dead writer's lock went with its process.
    write_settings(file, a);
  }
}

}  // namespace
}  // namespace pelmora_shell::connect
