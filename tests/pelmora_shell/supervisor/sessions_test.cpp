/*
 * Runs the supervisor's session functions against real processes and a scratch home folder. Runner
 * supplies children that stay alive, dead_pid supplies a pid with no process behind it, and the
 * tests write records naming these pids before asking the supervisor to list or reap them. The
 * processes are children of the test itself, so one that has ended keeps its pid until the test
 * waits for it. Parsing, the Windows liveness rules and the bind error wordings are checked on
 * plain values, without processes.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pelmora_shell/supervisor.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::supervisor {
namespace {

using namespace std::chrono_literals;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// A child of the test that runs `argv` until it is killed.
struct Runner {
  // Above zero only while there is a child still to be collected; the destructor relies on this.
  pid_t pid = -1;
  explicit Runner(const std::vector<std::string>& argv) {
    pid = ::fork();
    if (pid == 0) {
      std::vector<char*> args;
      // The pointers borrow from `argv`, which stays valid in the child's copy of memory until
      // exec replaces it.
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // Until exec has happened the command line is still ours.
    for (int i = 0; i < 500 && command_line(pid) != argv; ++i) std::this_thread::sleep_for(2ms);
  }
  // The exit status once it ended within `limit`, else nothing.
  std::optional<int> ended(std::chrono::milliseconds limit = 2000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG makes waitpid return 0 while the child still runs, so the loop polls instead of
      // blocking past the limit.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // Collecting the child frees its pid for reuse; clearing it keeps the destructor from
        // killing an unrelated process.
        pid = -1;
        // Follows the shell's convention: an end by SIGTERM (15) gives 143, a plain exit with 3
        // gives 3.
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    // The pid is kept on a timeout, so a later call or the destructor can still collect the child.
    return std::nullopt;
  }
  ~Runner() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A process id that is not running now.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and buffered output inherited from the test program.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // The wait above matters: an uncollected child still answers the null signal. The system may
  // hand the number out again later, so it is dead only for now.
  return pid;
}

TEST(RecordTest, LineFormAndParsing) {
  EXPECT_EQ(record_line(42, 7, 901, 1766170000.25), "{\"pid\": 42, \"owner\": 7, \"port\": 901, \"started\": 1766170000.25}");
  // 0.1 has no exact binary form, so this pins the short decimal rather than a long run of digits.
  EXPECT_EQ(record_line(1, 2, 3, 0.1), "{\"pid\": 1, \"owner\": 2, \"port\": 3, \"started\": 0.1}");
  const std::optional<Record> good = parse_record("{\"pid\": 42, \"owner\": 7, \"port\": 901, \"started\": 1.5}");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->pid, 42);
  EXPECT_EQ(good->owner, 7);
  EXPECT_EQ(good->object.at("port").as_int(), 901);
  // Both ids must be present and be JSON integers, and a pid must lie in 1..2147483647. 5.0 is
  // refused although it is whole, and 2147483648 is one too many.
  for (const char* bad : {"{", "[]", "{\"pid\":\"x\",\"owner\":9}", "{\"pid\":1e400,\"owner\":9}", "{\"pid\":-1,\"owner\":9}",
                          "{\"pid\":5}", "{\"owner\":5}", "{\"pid\":0,\"owner\":5}", "{\"pid\":5,\"owner\":true}",
                          "{\"pid\":2147483648,\"owner\":5}", "{\"pid\":5.0,\"owner\":5}", "", "null",
                          "{\"pid\":99999999999999999999999,\"owner\":5}"}) {
    EXPECT_FALSE(parse_record(bad)) << bad;
  }
  EXPECT_TRUE(parse_record("{\"pid\":2147483647,\"owner\":1}"));
}

TEST(ProbeTest, NullSignalAndWindowsTable) {
  EXPECT_TRUE(alive(::getpid()));
  EXPECT_FALSE(alive(dead_pid()));
  // Never the process group or every process: ids outside 1..INT_MAX are
  // simply not alive.
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-2}, std::int64_t{INT_MAX} + 1}) {
    EXPECT_FALSE(alive(pid)) << pid;
  }
  EXPECT_TRUE(alive(1));  // another user's process: permission denied is alive

  // Answers with preset results and counts closes, so the Windows rules can run on any platform.
  struct Table : ProcessTable {
    Opened opened;
    std::optional<std::uint32_t> code;
    int closes = 0;
    Opened open(std::int64_t) override { return opened; }
    std::optional<std::uint32_t> exit_code(std::uintptr_t) override { return code; }
    void close(std::uintptr_t) override { ++closes; }
  };
  // Only a clear sign of death counts: when access is denied or the exit code can't be read, the
  // process is taken as alive. A handle that was opened must be closed exactly once, and a failed
  // open must close nothing.
  const struct {
    const char* name;
    ProcessTable::Opened opened;
    std::optional<std::uint32_t> code;
    bool alive;
    int closes;
  } cases[] = {
      {"denied", {false, ProcessTable::ERROR_ACCESS_DENIED, 0}, std::nullopt, true, 0},
      {"no such process", {false, 87, 0}, std::nullopt, false, 0},
      {"exit code unreadable", {true, 0, 9}, std::nullopt, true, 1},
      {"still active", {true, 0, 9}, ProcessTable::STILL_ACTIVE, true, 1},
      {"exited", {true, 0, 9}, 0u, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    table.opened = c.opened;
    table.code = c.code;
    EXPECT_EQ(alive_windows(table, 1234), c.alive);
    EXPECT_EQ(table.closes, c.closes);
  }
}

TEST(SessionsTest, ListsLiveRecordsInNameOrder) {
  const ScratchDir dir;
  auto supervisor = Supervisor::create({.home = dir.path()});
  const std::filesystem::path sessions = supervisor->sessions_dir();
  Runner a({"/bin/sleep", "30"});
  Runner b({"/bin/sleep", "30"});
  const pid_t me = ::getpid();
  const pid_t gone = dead_pid();
  // Names sort as text, so "12.json" comes before "9.json" although 12 is the larger port.
  write_file(sessions / "12.json", record_line(a.pid, me, 12, 1));
  write_file(sessions / "9.json", record_line(b.pid, me, 9, 1));
  write_file(sessions / "5.json", record_line(gone, me, 5, 1));     // optimizer gone
  write_file(sessions / "6.json", record_line(a.pid, gone, 6, 1));  // owner gone
  write_file(sessions / "7.json", "{");
  // Both processes named here are alive, so only the file name can keep port 8 out of the list.
  write_file(sessions / ".8.json.1.x.tmp", record_line(a.pid, me, 8, 1));
  std::vector<std::int64_t> ports;
  for (const auto& record : supervisor->sessions()) ports.push_back(record.at("port").as_int());
  EXPECT_EQ(ports, (std::vector<std::int64_t>{12, 9}));
  EXPECT_TRUE(std::filesystem::exists(sessions / "7.json"));  // listing never deletes
}

TEST(ReapTest, OnlyDeadOwnersOptimizersAndOnlyOurs) {
  const ScratchDir dir;
  auto supervisor = Supervisor::create({.home = dir.path()});
  const std::filesystem::path sessions = supervisor->sessions_dir();
  const std::string config = supervisor->config_path().string();
  const pid_t me = ::getpid();
  const pid_t gone = dead_pid();
  // An orphaned optimizer of this folder, a stranger behind a dead owner's
  // record, and a live session.
  const std::string fake = test_support::built_executable("tests/fake-optimizer");
  // The orphan and the live session run the same command line; only the owner in their records
  // tells them apart.
  Runner orphan({fake, "--config", config, "--port", "0"});
  Runner stranger({"/bin/sleep", "31"});
  Runner live({fake, "--config", config, "--port", "0"});
  // A stranger that merely holds the path inside a longer argument is no optimizer of ours.
  Runner lookalike({fake, "--config", config + ".bak", "--port", "0"});
  // Records 1, 2 and 4 have a dead owner and a running process, but only the first process has our
  // command line. The other two lose their record and keep running.
  write_file(sessions / "1.json", record_line(orphan.pid, gone, 1, 1));
  write_file(sessions / "2.json", record_line(stranger.pid, gone, 2, 1));
  write_file(sessions / "3.json", record_line(live.pid, me, 3, 1));
  write_file(sessions / "4.json", record_line(lookalike.pid, gone, 4, 1));
  write_file(sessions / "5.json", record_line(gone, gone, 5, 1));
  // Unreadable records are removed without a signal to anyone: b6 names the live optimizer but has
  // no owner, and that process must survive.
  const std::map<std::string, std::string> bad = {
      {"b1.json", "{"},
      {"b2.json", "[]"},
      {"b3.json", "{\"pid\":\"x\"}"},
      {"b4.json", "{\"pid\":1e400}"},
      {"b5.json", "{\"pid\":-1,\"owner\":9}"},
      {"b6.json", "{\"pid\":" + std::to_string(live.pid) + "}"},
  };
  for (const auto& [name, text] : bad) write_file(sessions / name, text);
  write_file(dir / "proxy.pid", " " + std::to_string(gone) + "\n");

  supervisor->reap_orphans();
  // 143 shows that SIGTERM ended it; SIGKILL would have given 137.
  EXPECT_EQ(orphan.ended(), 128 + SIGTERM);
  // The longer wait gives a wrongly sent signal time to show, so the two checks after it can be
  // short.
  EXPECT_FALSE(stranger.ended(200ms));
  EXPECT_FALSE(lookalike.ended(10ms));
  EXPECT_FALSE(live.ended(10ms));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(sessions)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"3.json"});
  EXPECT_FALSE(std::filesystem::exists(dir / "proxy.pid"));

  // The pid file of a live process stays, and the process is not touched;
  // letters are removed.
  write_file(dir / "proxy.pid", std::to_string(stranger.pid));
  supervisor->reap_orphans();
  EXPECT_TRUE(std::filesystem::exists(dir / "proxy.pid"));
  EXPECT_FALSE(stranger.ended(50ms));
  write_file(dir / "proxy.pid", "abc");
  supervisor->reap_orphans();
  EXPECT_FALSE(std::filesystem::exists(dir / "proxy.pid"));
}

TEST(CommandLineTest, ReadsArgumentsOrNothing) {
  // The trailing `:` gives the shell work after sleep, so it can't simply replace itself with
  // sleep and change its command line. "a b" proves that arguments aren't split at spaces.
  const std::vector<std::string> argv = {"/bin/sh", "-c", "sleep 30; :", "a b"};
  Runner shell(argv);
  EXPECT_EQ(command_line(shell.pid), argv);
  EXPECT_TRUE(command_line(dead_pid()).empty());
  EXPECT_TRUE(command_line(0).empty());
  EXPECT_TRUE(command_line(-1).empty());
}

TEST(BindTest, CollisionWordings) {
  EXPECT_TRUE(bind_failed("ERROR while attempting to bind on address ('127.0.0.1', 9)"));
  EXPECT_TRUE(bind_failed("[Errno 98] Address already in use"));
  EXPECT_TRUE(bind_failed("error 10048"));
  EXPECT_TRUE(bind_failed("Only one usage of each socket address is normally permitted"));
  // An optimizer that fails for another reason, or says nothing, must not be taken for a port
  // collision.
  EXPECT_FALSE(bind_failed("Invalid optimizer budget"));
  EXPECT_FALSE(bind_failed(""));
}

TEST(PortTest, FreeAndTakenPorts) {
  const int port = free_port();
  EXPECT_GT(port, 0);
  // free_port doesn't keep the port bound, so another program could still take it between the two
  // calls.
  EXPECT_TRUE(port_free(port));
  // Binding to 0 asks the system to pick a port and would succeed, so it has to be refused as a
  // number; 70000 is above the highest port, 65535.
  EXPECT_FALSE(port_free(0));
  EXPECT_FALSE(port_free(70000));
}

}  // namespace
}  // namespace pelmora_shell::supervisor
