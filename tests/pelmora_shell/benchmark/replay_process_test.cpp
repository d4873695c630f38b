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

#include "brindlecoast/core/json.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

using test_support::ScratchDir;

// A Claude Code transcript of `turns` requests, each answering with a tool
// call and getting a sizeable tool result back.
std::string transcript(int turns, const std::string& tail = "") {
  // The human's prompt stands outside the loop, so the first assistant record already has a
  // message before it.
  std::string out = R"({"type":"user","message":{"role":"user","content":"start"}})" "\n";
  for (int i = 0; i < turns; ++i) {
    const std::string n = std::to_string(i);
    // Each assistant record has its own message id and counts as one request. Its tool call id,
    // "t0", "t1" and so on, is repeated in the tool result that follows, which pairs the two. The
    // recorded cache read grows by 100 a turn, so turn 2 reports 5200. The timestamp is the same
    // throughout, so no pause ever appears between requests.
    out += R"({"type":"assistant","timestamp":"2025-03-07T10:00:01Z","message":{"id":"msg_)" + n +
           R"(","role":"assistant","model":"claude-sonnet-4-6","content":[{"type":"tool_use","id":"t)" + n +
           R"(","name":"Read","input":{"path":"src/f)" + n + R"(.py"}}],"usage":{"input_tokens":10,"cache_read_input_tokens":)" +
           std::to_string(5000 + i * 100) + R"(,"cache_creation_input_tokens":300}}})" "\n";
    // The doubled backslashes write a JSON escape, not a real line end, so a record stays on one
    // line. `tail` goes into the same JSON string as it is, so a caller has to pass text that is
    // already escaped.
    std::string body;
    for (int k = 0; k < 20; ++k) body += "def f_" + n + "_" + std::to_string(k) + "():\\n    return " + n + "\\n";
    out += R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t)" + n +
           R"(","content":")" + body + tail + R"("}]}})" "\n";
  }
  return out;
}

// One private folder tree per run. Only the replay under test writes to `tmp`, as the transcript
// and the log lie beside it in `root`, so an empty `tmp` means that the store is gone. `root` must
// stay declared before `tmp`, which is initialized from it.
struct ReplayRun {
  ScratchDir root{"pelmora-replay-run-"};
  std::filesystem::path tmp = root / "tmp";
  ReplayRun() {
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(root / "h");
    std::filesystem::create_directories(root / "p");
  }
  std::vector<std::string> environment() const {
    // TMPDIR is what makes the store land in the watched folder. The home and XDG entries point
    // into the same tree, so that the settings of whoever runs the tests do not change the
    // results.
    return {"TMPDIR=" + tmp.string(), "HOME=" + (root / "h").string(), "PELMORA_HOME=" + (root / "p").string(),
            "XDG_CONFIG_HOME=" + (root / "h/.config").string(), "XDG_DATA_HOME=" + (root / "h/.local/share").string(),
            "XDG_STATE_HOME=" + (root / "h/.local/state").string(), "XDG_CACHE_HOME=" + (root / "h/.cache").string()};
  }
  bool tmp_empty() const { return std::filesystem::is_empty(tmp); }
};

// Returns the raw wait status, not an exit code: callers take it apart with WIFEXITED or
// WIFSIGNALED first. A wait broken off by a signal to the test itself is started again.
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
    // 3000 turns keep the replay busy long enough for the signal to arrive in the middle of it.
    test_support::write_file(file, transcript(3000));
    const pid_t pid = test_support::start_process(
        {test_support::built_executable("tests/devtool"), "bench", "replay", "--compare", file.string()},
        (run.root / "log").string(), run.environment());
    ASSERT_GT(pid, 0);
    // Mid-replay: its store folder exists.
    ASSERT_TRUE(test_support::wait_until([&] { return !run.tmp_empty(); }, std::chrono::seconds(60)));
    // The folder appears before the work on the session is under way; the short sleep moves the
    // signal further into the run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, signal);
    const int status = wait_for(pid);
    // True only if the signal itself ended the process. A handler that cleaned up and then called
    // exit, even with 128 plus the signal number, would fail here.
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
  // The last tail brings line ends of its own, so the NaN tool result stands on a separate line,
  // ahead of the second turn's request.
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
    // The exit code means something only after a normal exit, so a crash stops the test here
    // instead of being read as status 1.
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.name << " " << test_support::read_file(run.root / "log");
    EXPECT_TRUE(run.tmp_empty()) << c.name;
  }
}

// The devtool's output, one line per session, as JSON values.
std::vector<brindlecoast::core::Json> sessions_of(const std::string& out) {
  std::vector<brindlecoast::core::Json> lines;
  std::size_t from = 0;
  // `from` has to move before `end` is searched again, since the search starts there. Text after
  // the last line end is ignored: "[1]\n[2]" gives just [1], and empty output gives an empty list.
  for (std::size_t end = out.find('\n'); end != std::string::npos; from = end + 1, end = out.find('\n', from)) {
    lines.push_back(brindlecoast::core::loads(out.substr(from, end - from)));
  }
  return lines;
}

TEST(ReplayProcess, TheFullArmRunsWithThisMachinesProfilesAndCompactionLimits) {
  ReplayRun run;
  std::string filler;
  while (filler.size() < 10'000) filler += "more output of the tool, line " + std::to_string(filler.size()) + "\\n";
  const std::filesystem::path file = run.root / "long.jsonl";
  test_support::write_file(file, transcript(60, filler));
  const auto replay = [&](const std::vector<std::string>& extra) {
    // The variables are set through env, whose NAME=value arguments must all come before the
    // program. `extra` follows the base environment and so wins if it names the same variable.
    std::vector<std::string> argv = {"/usr/bin/env"};
    for (const std::string& entry : run.environment()) argv.push_back(entry);
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {test_support::built_executable("tests/devtool"), "bench", "replay", file.string()});
    const test_support::ProcessResult result = test_support::run_process(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(run.tmp_empty());
    return sessions_of(result.out);
  };
  // Shipped profiles: Claude Code compacts only past 250,000 tokens.
  const auto shipped = replay({});
  ASSERT_EQ(shipped.size(), 1u);
  EXPECT_EQ(shipped[0].at(0).at("full_requests").as_int(), 60);
  EXPECT_EQ(shipped[0].at(0).at("full_compactions").as_int(), 0);
  // Without a compaction the full arm has to write exactly what the arm without the optimizer
  // writes.
  EXPECT_EQ(shipped[0].at(0).at("full_written"), shipped[0].at(0).at("without_written"));
  // The launcher's limits from the environment.
  const auto compacted = replay({"PELMORA_COMPACTION=soft=20000,hard=40000,pause=0"});
  ASSERT_EQ(compacted.size(), 1u);
  // The same transcript under lower limits has to compact, which shows that the variable reached
  // the replay and replaced the shipped 250,000.
  EXPECT_GT(compacted[0].at(0).at("full_compactions").as_int(), 0);
  EXPECT_GT(compacted[0].at(1).at("compaction_v1").to_double(), 0);
}

TEST(ReplayProcess, AKilledReplayLeavesAtMostOneFolderAndNothingReadableInIt) {
  ReplayRun run;
  // Every tool result carries a text that must never lie in the store in
  // the clear; small limits compact results away (and store them) early.
  const std::string secret = "Xq7-private-build-output-9Lz";
  std::string tail;
  while (tail.size() < 4'000) tail += secret + " line " + std::to_string(tail.size()) + "\\n";
  const std::filesystem::path file = run.root / "long.jsonl";
  test_support::write_file(file, transcript(3000, tail));
  std::vector<std::string> environment = run.environment();
  environment.push_back("PELMORA_COMPACTION=soft=3000,hard=6000,pause=0");
  const pid_t pid = test_support::start_process(
      {test_support::built_executable("tests/devtool"), "bench", "replay", "--recovery", file.string()},
      (run.root / "log").string(), environment);
  ASSERT_GT(pid, 0);
  // Mid-replay, once the store holds more than its empty schema.
  std::uintmax_t first_size = 0;
  // Waits for growth, not for existence. The first total above zero becomes the baseline: if it is
  // 4096 bytes, another 4096 keeps waiting and 8192 ends the wait.
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        std::uintmax_t size = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(run.tmp, error)) {
          if (entry.is_regular_file(error)) size += entry.file_size(error);
        }
        if (size == 0) return false;
        if (first_size == 0) first_size = size;
        return size > first_size;
      },
      std::chrono::seconds(120)));
  ::kill(pid, SIGKILL);
  // The process has to be gone before the folder is listed, or files could still change during the
  // search. SIGKILL cannot be caught, so no cleanup of its own runs.
  wait_for(pid);
  std::vector<std::filesystem::path> left;
  for (const auto& entry : std::filesystem::directory_iterator(run.tmp)) left.push_back(entry.path());
  // Zero folders would pass too; the limit is on how much a killed run may leave behind.
  ASSERT_LE(left.size(), 1u);
  for (const auto& folder : left) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      // Searches the raw bytes of each regular file left, whatever its name, so a single copy in
      // the clear is enough to fail.
      EXPECT_EQ(test_support::read_file(entry.path()).find(secret), std::string::npos) << entry.path();
    }
  }
}

}  // namespace
