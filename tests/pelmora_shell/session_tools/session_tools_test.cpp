// The per-run quiet-jobs registration and the probe of the agent's command
// line.

#include "pelmora_shell/session_tools.hpp"
#include "pelmora_shell/supervisor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "brindlecoast/core/json.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::session_tools {
namespace {

namespace fs = std::filesystem;
using Environment = std::map<std::string, std::string>;

// Each test gets its own scratch folder holding an executable jobs-server script and an empty
// folder named root, which stand for the server to register and the job root.
class QuietJobs : public ::testing::Test {
 protected:
  QuietJobs() {
    server_ = (scratch_.path() / "jobs-server").string();
    script("jobs-server", "exit 0");
    fs::create_directories(scratch_.path() / "root");
  }
  // Writes a shell script and returns its path. The mode is set by chmod after the write, so the
  // umask cannot take bits away, and a test can ask for 0644 to get a file that exists but cannot
  // be run.
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const fs::path path = scratch_.path() / name;
    test_support::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), mode);
    return path.string();
  }
  Environment opted_in() const { return {{"PELMORA_JOBS", "1"}, {"PELMORA_JOBS_EXECUTABLE", server_}}; }
  // Resolved, because the registration carries the canonical path; a temporary folder that is
  // itself reached through a link would otherwise fail the comparisons.
  fs::path root() const { return fs::canonical(scratch_.path() / "root"); }

  test_support::ScratchDir scratch_{"pelmora-jobs-"};
  std::string server_;
};

TEST_F(QuietJobs, NotOptedInChangesNothingAndRunsNothing) {
  const std::string marker = (scratch_.path() / "ran").string();
  // This client would pass the probe, so unchanged arguments can only come from the value of
  // PELMORA_JOBS, and the marker file would betray a probe that was run at all.
  const std::string probe = script("claude", "touch " + marker + "; echo --mcp-config");
  // The comparison is exact: neither a word such as "true" nor a 1 with a blank before it counts
  // as opting in.
  for (const char* value : {"", "0", "true", " 1"}) {
    Environment environment = opted_in();
    environment["PELMORA_JOBS"] = value;
    const JobsArguments out = jobs_arguments("claude", {"-p", "hi"}, environment, root(), probe);
    EXPECT_EQ(out.arguments, (std::vector<std::string>{"-p", "hi"})) << value;
    EXPECT_EQ(out.note, std::nullopt);
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(QuietJobs, ClaudeGetsItsRegistrationAfterItsOwnArguments) {
  const std::string claude = script("claude", "echo '  --mcp-config <configs...>'");
  const JobsArguments out = jobs_arguments("claude", {"-p", "hi"}, opted_in(), scratch_.path() / "root", claude);
  ASSERT_EQ(out.arguments.size(), 4u);
  EXPECT_EQ(out.arguments[0], "-p");
  EXPECT_EQ(out.arguments[1], "hi");
  EXPECT_EQ(out.arguments[2], "--mcp-config");
  // Compared as text, so key order and the blanks after colons and commas are part of what is
  // pinned here.
  EXPECT_EQ(out.arguments[3], R"({"mcpServers": {"pelmora_quiet_jobs": {"command": ")" + server_ +
                                  R"(", "args": ["--root", ")" + root().string() + R"("]}}})");
  EXPECT_EQ(out.note,
            "pelmora: quiet-job MCP enabled for this process; commands use local user permissions. Client approval "
            "policy is unchanged; native tools remain available.");
}

TEST_F(QuietJobs, CodexGetsItsOverrideFirst) {
  // The codex probe is judged by exit status, not by output: this script prints nothing, exits 0
  // only for `mcp get --help` and exits 9 for other arguments.
  const std::string codex = script("codex", "[ \"$1 $2 $3\" = 'mcp get --help' ] && exit 0; exit 9");
  // The job root is given as a link, while the expected override names the folder behind it, so
  // the link must be resolved before it is written into the arguments.
  fs::create_symlink(scratch_.path() / "root", scratch_.path() / "link");
  const JobsArguments out = jobs_arguments("codex", {"exec", "hi"}, opted_in(), scratch_.path() / "link", codex);
  // The override stands before the exec subcommand, whereas the registration for claude goes after
  // the caller's arguments.
  EXPECT_EQ(out.arguments,
            (std::vector<std::string>{"-c",
                                      "mcp_servers.pelmora_quiet_jobs={command=\"" + server_ +
                                          "\",args=[\"--root\", \"" + root().string() +
                                          "\"],tool_timeout_sec=60,enabled=true}",
                                      "exec", "hi"}));
}

TEST_F(QuietJobs, EveryWayItCannotBeOfferedKeepsTheNativeTools) {
  const std::string unverified =
      "pelmora: client MCP capability could not be verified; quiet jobs skipped, native tools retained";
  const std::string unavailable =
      "pelmora: quiet jobs requested but pelmora-jobs executable unavailable; native tools retained";
  // Passes the claude probe, so a case that uses it with claude can only be turned down because of
  // the server.
  const std::string good = script("good", "echo --mcp-config");
  struct Case {
    std::string agent;
    std::string client;
    Environment environment;
    std::string note;
  };
  // A file of this name does exist in the scratch folder, but the setting does not give its full
  // path.
  Environment relative = opted_in();
  relative["PELMORA_JOBS_EXECUTABLE"] = "jobs-server";
  // A folder normally carries execute bits too, so a check of those bits alone would accept it.
  Environment folder = opted_in();
  folder["PELMORA_JOBS_EXECUTABLE"] = (scratch_.path() / "root").string();
  Environment plain = opted_in();
  plain["PELMORA_JOBS_EXECUTABLE"] = script("plain", "exit 0", 0644);
  // For claude the probe needs both the flag in the output and exit status 0: "bare" succeeds
  // without printing the flag, "fails" prints it and then exits 1, and each is refused.
  const Case cases[] = {
      {"aider", good, opted_in(), "pelmora: quiet jobs unavailable for this client; native tools retained"},
      {"claude", script("bare", "echo usage"), opted_in(), unverified},
      {"claude", script("fails", "echo --mcp-config; exit 1"), opted_in(), unverified},
      {"codex", script("codex-fails", "exit 1"), opted_in(), unverified},
      {"claude", (scratch_.path() / "missing").string(), opted_in(), unverified},
      {"claude", good, relative, unavailable},
      {"claude", good, folder, unavailable},
      {"claude", good, plain, unavailable},
  };
  for (const Case& c : cases) {
    const JobsArguments out = jobs_arguments(c.agent, {"x"}, c.environment, root(), c.client);
    EXPECT_EQ(out.arguments, std::vector<std::string>{"x"}) << c.agent << " " << c.client;
    EXPECT_EQ(out.note, c.note) << c.agent << " " << c.client;
  }
}

// Without a named server this program serves in its own --jobs-mcp mode,
// wherever the search path points.
TEST_F(QuietJobs, TheProgramItselfServesWhenNoServerIsNamed) {
  const std::string good = script("good", "echo --mcp-config");
  // The scripts still run with this search path, since /bin/sh is named in full and echo is built
  // into the shell.
  test_support::ScopedEnv path("PATH", scratch_.path().string());
  const JobsArguments out = jobs_arguments("claude", {"x"}, {{"PELMORA_JOBS", "1"}}, root(), good);
  const std::string self = pelmora_shell::supervisor::app_binary().string();
  ASSERT_EQ(out.arguments.size(), 3u);
  EXPECT_EQ(out.arguments[1], "--mcp-config");
  // The paths go through dumps so that they are quoted and escaped as they must be inside JSON.
  EXPECT_EQ(out.arguments[2], "{\"mcpServers\": {\"pelmora_quiet_jobs\": {\"command\": " +
                                  brindlecoast::core::dumps(brindlecoast::core::Json(self)) +
                                  ", \"args\": [\"--jobs-mcp\", \"--root\", " +
                                  brindlecoast::core::dumps(brindlecoast::core::Json(fs::canonical(root()).string())) +
                                  "]}}}");
}

TEST_F(QuietJobs, ASlowProbeIsKilledAfterThreeSeconds) {
  const auto begin = std::chrono::steady_clock::now();
  // The script would print the flag after 30 s, so a probe that waited for it would answer true.
  // The 5 s bound leaves 2 s beyond the limit for a loaded machine.
  EXPECT_FALSE(supports_session_mcp("claude", script("slow", "sleep 30; echo --mcp-config")));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

TEST_F(QuietJobs, TheJobRootMustBeAFolder) {
  const std::string good = script("good", "echo --mcp-config");
  // A root that does not exist fails with the file system's own error; one that exists but is a
  // file gets the invalid_argument below.
  EXPECT_THROW(jobs_arguments("claude", {}, opted_in(), scratch_.path() / "none", good), fs::filesystem_error);
  // Caught by hand because EXPECT_THROW does not look at the message; without ADD_FAILURE a call
  // that threw nothing would pass unnoticed.
  try {
    jobs_arguments("claude", {}, opted_in(), fs::path(server_), good);
    ADD_FAILURE() << "a file taken as the job root";
  } catch (const std::invalid_argument& refused) {
    EXPECT_STREQ(refused.what(), "job root must be a directory");
  }
}

}  // namespace
}  // namespace pelmora_shell::session_tools
