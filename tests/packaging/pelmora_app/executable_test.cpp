// Runs the built executable as a child process: the exit statuses and the
// exact bytes on both streams are what agents, editors and scripts see.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_files.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"

namespace {

// Written out in full rather than taken from the program's constant, so a change to the usage text
// must be repeated here.
const std::string kUsageLine =
    "usage: pelmora run <agent> [args...] | login | logout | connect | disconnect | status | report | "
    "benchmark | code | recovery | agents | ci start|stop | mcp | uninstall [--yes] | --version\n";

// The caller passes the word with its quotes and escapes, because the program picks the quote
// character by content.
std::string unknown(const std::string& quoted) { return "pelmora: unknown command " + quoted + "\n" + kUsageLine; }


// Runs the executable with `args` after the program name, as raw bytes, in
// `cwd` when given.
test_support::ProcessResult run(const std::vector<std::string>& args, const std::string& cwd = "") {
  // The path of the built file serves as the program name, so `args` holds just what a user would
  // type after it.
  std::vector<std::string> argv = {test_support::built_executable("bin/pelmora")};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_process(argv, std::nullopt, cwd);
}

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Starts one process per case and compares the streams byte for byte. The checks are EXPECTs, so
// one failing case does not hide the later ones.
void expect_cases(const std::vector<Case>& cases, const std::string& cwd = "") {
  for (const Case& c : cases) {
    const test_support::ProcessResult r = run(c.args, cwd);
    const std::string label = c.args.empty() ? "(no arguments)" : c.args.front();
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

// "--tray" is no switch, so it gets the usage and status 2 like other unknown options.
// "compaction" is a known word without its on or off, hence its own usage line and status 1 rather
// than 2.
TEST(Executable, WordsAndOptions) {
  const std::string version = "pelmora-desktop 0.3.14 (core 0.6.9)\n";
  expect_cases({
      {{"--version"}, 0, version, ""},
      {{"--version", "--proxy", "x"}, 0, version, ""},
      {{"-h"}, 0, kUsageLine, ""},
      {{"--help", "login"}, 0, kUsageLine, ""},
      {{"help", "--version"}, 0, kUsageLine, ""},
      {{}, 0, kUsageLine, ""},
      {{""}, 0, kUsageLine, ""},
      {{"-"}, 2, "", kUsageLine},
      {{"--tray"}, 2, "", kUsageLine},
      {{"-H"}, 2, "", kUsageLine},
      {{"RUN", "claude"}, 2, "", unknown("'RUN'")},
      {{"Status"}, 2, "", unknown("'Status'")},
      {{"compaction"}, 1, "", "usage: pelmora compaction on|off\n"},
      {{"serve"}, 2, "", unknown("'serve'")},
  });
}

TEST(Executable, ProxyModeReadsItsOwnOptions) {
  // The value 4 is refused while the options are parsed, so the child ends with status 2 instead
  // of staying up as a proxy. The parser's name in the usage shows that the options after --proxy
  // reached it.
  test_support::ProcessResult r = test_support::run_process({test_support::built_executable("bin/pelmora"), "--proxy",
                                                             "--max-retries", "4"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: pelmora-proxy"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("argument --max-retries: invalid choice: '4'"), std::string::npos) << r.err;
}

// The benchmark is the command's own: its parser answers for it.
TEST(Executable, BenchmarkRunsItsCommand) {
  // "--l" begins both --longest and --limits, so the parser cannot complete it. That error can
  // come only from the benchmark's own options.
  const test_support::ProcessResult r =
      test_support::run_process({test_support::built_executable("bin/pelmora"), "benchmark", "--l"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("pelmora benchmark: error: ambiguous option: --l could match --longest, --limits"),
            std::string::npos)
      << r.err;
}

// Needs port 1 on the loopback address to have no listener. The message lacks the dispatcher's
// "login failed" prefix: the command reports this condition itself.
TEST(Executable, SignInEndsWithItsMessageWhenTheServiceIsAway) {
  expect_cases({
      {{"login", "--url", "http://127.0.0.1:1"}, 1, "",
       "Could not reach Pelmora to start sign-in. Check your connection and try again.\n"},
  });
}

// pelmora-connect is the command line under its own name, and what it starts
// again is the executable itself.
TEST(Executable, PelmoraConnectRunsTheCommandLine) {
  // The usage still says "pelmora ci" under this name. canonical() resolves links, so the last
  // check holds when both names lead to one file.
  const std::string connect = test_support::built_executable("bin/pelmora-connect");
  const auto usage = test_support::run_process({connect, "ci", "foo"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "usage: pelmora ci start | stop [--since <epoch seconds>] | status\n");
  EXPECT_EQ(std::filesystem::canonical(connect), std::filesystem::canonical(test_support::built_executable("bin/pelmora")));
}

// The output is compared whole, so the languages and their order are fixed here: a sample added to
// the check needs a line in both cases.
TEST(Executable, CheckCodeElidesAndRecoversEverySample) {
  expect_cases({
      {{"--check-code"}, 0, "ok   python\nok   javascript\nok   typescript\nok   tsx\nok   go\nok   rust\n", ""},
      {{"--check-code", "--version"}, 0, "ok   python\nok   javascript\nok   typescript\nok   tsx\nok   go\nok   rust\n",
       ""},
  });
}

TEST(Executable, QuotesUnknownCommands) {
  expect_cases({
      {{"it's"}, 2, "", unknown("\"it's\"")},
      {{"say \"x\" it's"}, 2, "", unknown("'say \"x\" it\\'s'")},
      {{"two\nlines"}, 2, "", unknown("'two\\nlines'")},
      {{"tab\there\\"}, 2, "", unknown("'tab\\there\\\\'")},
      {{"\x1b[0m"}, 2, "", unknown("'\\x1b[0m'")},
      {{"caf\xc3\xa9\xe2\x80\x8b"}, 2, "", unknown("'caf\xc3\xa9\\u200b'")},
      {{"\xe3\x80\x80\xee\x80\x80"}, 2, "", unknown("'\\u3000\\ue000'")},
      {{"bad\xff\xfe"}, 2, "", unknown("'bad\\udcff\\udcfe'")},
      {{"\xed\xa0\x80"}, 2, "", unknown("'\\udced\\udca0\\udc80'")},
  });
}

TEST(Executable, EditorWrapperNeedsAnAbsoluteRunnableFile) {
  // Declared first and so destroyed last: the folder outlives the environment settings below that
  // point into it.
  packaging::pelmora_app::testing::AgentFiles files;
  // An optimizer address where nothing answers: the agent runs on the direct
  // API and nothing is started.
  const test_support::ClosedPort nothing;
  const std::string url = nothing.url();
  test_support::ScopedEnv optimizer("PELMORA_OPTIMIZER_URL", url);
  // The child inherits the environment, so these must be set before it starts. State and home both
  // lie in the scratch folder, away from the user's own files.
  test_support::ScopedEnv home("PELMORA_HOME", (files.root() / "state").string());
  test_support::ScopedEnv user_home("HOME", files.root().string());
  // Expected on err, from the wrapper. The agent script prints nothing and exits 0, so the empty
  // out and status 0 are its own.
  const std::string launched = "pelmora: no optimizer at " + url + "; starting claude on the direct API\n";
  // The cases after these run inside the scratch folder, where "./agent" and "agent" do name the
  // runnable file: they are refused for being relative, not for being missing.
  expect_cases({
      {{files.executable(), "--proxy"}, 0, "", launched},
      {{files.link_to_executable(), "--version"}, 0, "", launched},
      {{files.plain()}, 2, "", unknown("'" + files.plain() + "'")},
      {{files.folder()}, 2, "", unknown("'" + files.folder() + "'")},
      {{files.missing(), "--version"}, 2, "", unknown("'" + files.missing() + "'")},
  });
  // The same executable by a relative path is not an agent path.
  expect_cases({{{"./agent"}, 2, "", unknown("'./agent'")}, {{"agent"}, 2, "", unknown("'agent'")}},
               files.root().string());
}

}  // namespace
