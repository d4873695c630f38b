// `devtool bench replay` as a user runs it: the replay's temporary store
// (sealed copies of the sessions' prompts and code) never outlives the run,
// whether it ends normally, by a failure or by an interrupt.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

using test_support::ScratchDir;

// A Claude Code transcript of `turns` requests, each answering with a tool
// call and getting a sizeable tool result back.
std::string transcript(int turns, const std::string& tail = "") {
  std::string out = R"({"type":"user","message":{"role":"user","content":"start"}})" "\n";
  for (int i = 0; i < turns; ++i) {
    const std::string n = std::to_string(i);
    out += R"({"type":"assistant","timestamp":"2025-03-07T10:00:01Z","message":{"id":"msg_)" + n +
           R"(","role":"assistant","model":"claude-sonnet-4-6","content":[{"type":"tool_use","id":"t)" + n +
           R"(","name":"Read","input":{"path":"src/f)" + n + R"(.py"}}],"usage":{"input_tokens":10,"cache_read_input_tokens":)" +
           std::to_string(5000 + i * 100) + R"(,"cache_creation_input_tokens":300}}})" "\n";
    std::string body;
    for (int k = 0; k < 20; ++k) body += "def f_" + n + "_" + std::to_string(k) + "():\\n    return " + n + "\\n";
    out += R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t)" + n +
           R"(","content":")" + body + tail + R"("}]}})" "\n";
  }
  return out;
}

struct ReplayRun {
  ScratchDir root{"pelmora-replay-run-"};
  std::filesystem::path tmp = root / "tmp";
  ReplayRun() {
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(root / "h");
    std::filesystem::create_directories(root / "p");
  }
  std::vector<std::string> environment() const {
    return {"TMPDIR=" + tmp.string(), "HOME=" + (root / "h").string(), "PELMORA_HOME=" + (root / "p").string(),
            "XDG_CONFIG_HOME=" + (root / "h/.config").string(), "XDG_DATA_HOME=" + (root / "h/.local/share").string(),
            "XDG_STATE_HOME=" + (root / "h/.local/state").string(), "XDG_CACHE_HOME=" + (root / "h/.cache").string()};
  }
  bool tmp_empty() const { return std::filesystem::is_empty(tmp); }
};

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(ReplayProcess, InterruptOrTerminationRemovesTheStoreAndEndsByTheSignal) {
  for (int signal : {SIGINT, SIGTERM}) {
    ReplayRun run;
    const std::filesystem::path file = run.root / "long.jsonl";
    test_support::write_file(file, transcript(3000));
    const pid_t pid = test_support::start_process(
        {test_support::built_executable("tests/devtool"), "bench", "replay", "--compare", file.string()},
        (run.root / "log").string(), run.environment());
    ASSERT_GT(pid, 0);
    // Mid-replay: its store folder exists.
    ASSERT_TRUE(test_support::wait_until([&] { return !run.tmp_empty(); }, std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, signal);
    const int status = wait_for(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status << " " << test_support::read_file(run.root / "log");
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_TRUE(run.tmp_empty()) << signal;
  }
}

TEST(ReplayProcess, NormalEndAndFailureLeaveNoStore) {
  struct Case {
    const char* name;
    std::string text;
    int status;
  };
  const Case cases[] = {
      {"normal end", transcript(3), 0},
      {"no requests", "", 0},
      // A number the wire form refuses fails the session.
      {"failure", transcript(2, R"(\"}]}})" "\n" R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":NaN}]}})" "\n" R"({"type":"assistant","message":{"id":"m","role":"assistant","model":"m","content":[],"usage":{"input_tokens":1}},"x":")"), 1},
  };
  for (const Case& c : cases) {
    ReplayRun run;
    const std::filesystem::path file = run.root / "s.jsonl";
    test_support::write_file(file, c.text);
    const pid_t pid = test_support::start_process(
        {test_support::built_executable("tests/devtool"), "bench", "replay", file.string()}, (run.root / "log").string(),
        run.environment());
    ASSERT_GT(pid, 0);
    const int status = wait_for(pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.name << " " << test_support::read_file(run.root / "log");
    EXPECT_TRUE(run.tmp_empty()) << c.name;
  }
}

}  // namespace
