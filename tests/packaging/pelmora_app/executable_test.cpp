// Runs the built executable as a child process: the exit statuses and the
// exact bytes on both streams are what agents, editors and scripts see.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_files.hpp"

extern char** environ;

namespace {

const std::string kUsageLine =
    "usage: pelmora run <agent> [args...] | login | logout | connect | disconnect | status | report | "
    "benchmark | code | recovery | agents | ci start|stop | mcp | uninstall [--yes] | --version\n";

std::string unknown(const std::string& quoted) { return "pelmora: unknown command " + quoted + "\n" + kUsageLine; }

std::string unavailable(const std::string& name) { return "pelmora: " + name + " is not available in this build\n"; }

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// The executable of the build this test belongs to: never another build's,
// which would test stale code without a word.
std::string executable_path() {
  if (const char* dir = std::getenv("PELMORA_BINARY_DIR")) return std::string(dir) + "/bin/pelmora";
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "pelmora").string();
}

// Drains both pipes together so a child that fills one cannot stall.
void drain(int out_fd, int err_fd, Result& result) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// Runs the executable with `args` after the program name, as raw bytes, in
// `cwd` when given.
Result run(const std::vector<std::string>& args, const std::string& cwd = "") {
  const std::string program = executable_path();
  std::vector<std::string> argv_storage = {program};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Result result;
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    return result;
  }
  drain(out_pipe[0], err_pipe[0], result);
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return result;
}

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

void expect_cases(const std::vector<Case>& cases, const std::string& cwd = "") {
  for (const Case& c : cases) {
    const Result r = run(c.args, cwd);
    const std::string label = c.args.empty() ? "(no arguments)" : c.args.front();
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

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
      {{"compaction"}, 2, "", unknown("'compaction'")},
      {{"serve"}, 2, "", unknown("'serve'")},
  });
}

// Until their components are part of the build, modes say so and fail.
TEST(Executable, ModesNotInThisBuildFail) {
  expect_cases({
      {{"--proxy", "--port", "9"}, 2, "", unavailable("--proxy")},
      {{"--jobs-mcp", "--root", "/"}, 2, "", unavailable("--jobs-mcp")},
      {{"--check-code"}, 2, "", unavailable("--check-code")},
      {{"benchmark"}, 2, "", unavailable("benchmark")},
      {{"run", "claude"}, 2, "", unavailable("run")},
      {{"mcp"}, 2, "", unavailable("mcp")},
      {{"ci", "start"}, 2, "", unavailable("ci")},
      {{"login"}, 2, "", unavailable("login")},
      {{"uninstall", "--yes"}, 2, "", unavailable("uninstall")},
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
  packaging::pelmora_app::testing::AgentFiles files;
  const std::string launcher = unavailable("the agent launcher");
  expect_cases({
      {{files.executable(), "--proxy"}, 2, "", launcher},
      {{files.link_to_executable(), "--version"}, 2, "", launcher},
      {{files.plain()}, 2, "", unknown("'" + files.plain() + "'")},
      {{files.folder()}, 2, "", unknown("'" + files.folder() + "'")},
      {{files.missing(), "--version"}, 2, "", unknown("'" + files.missing() + "'")},
  });
  // The same executable by a relative path is not an agent path.
  expect_cases({{{"./agent"}, 2, "", unknown("'./agent'")}, {{"agent"}, 2, "", unknown("'agent'")}},
               files.root().string());
}

}  // namespace
