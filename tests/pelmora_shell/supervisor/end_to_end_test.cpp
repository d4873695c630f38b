// The supervisor end to end, as a session uses it: the developer tool's
// `sup start --hold` in front of the fake provider, running this build's
// bin/pelmora as the session optimizer.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/desktop/process.hpp"
#include "pelmora_shell/supervisor.hpp"
#include "support/environment.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace pelmora_shell::supervisor {
namespace {

using namespace std::chrono_literals;
using brindlecoast::core::Json;
using test_support::built_executable;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::ScratchDir;
using test_support::write_file;

// The whole reply to one request on a fresh connection.
std::string roundtrip(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // A refused connection gives an empty reply, which then fails the caller's comparison.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[65536];
    // Reads until the server closes the connection, so each request has to carry `Connection:
    // close`; on a connection kept open this loop would go on waiting.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::string body_of(const std::string& reply) {
  // The first blank line ends the headers, and the 4 skips its two line ends. A reply cut off
  // before that point counts as having no body.
  const std::size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

unsigned mode_of(const std::filesystem::path& path) {
  // Zeroed first, so a path that does not exist gives mode 0 and fails the permission checks.
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Drops the file type bits: a regular file's 0100600 becomes 0600.
  return info.st_mode & 07777;
}

// Waits for `pid` (a child of the test) within `limit`; its status or -1.
int reap(pid_t pid, std::chrono::seconds limit) {
  // The loop polls once before it looks at the deadline, so a limit of zero is a plain check
  // whether the child has ended.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL, 9, gives 137.
    // This keeps it apart from a normal exit and from the -1 of a timeout.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

// The processes whose arguments name `config`.
std::vector<pid_t> optimizers_of(const std::filesystem::path& config) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process folders in /proc have purely numeric names; skipping the others also keeps `stoll`
    // from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> args = command_line(std::stoll(name));
    // The whole argument must equal the path. As each test has its own scratch folder, optimizers
    // of other tests do not match.
    if (std::find(args.begin(), args.end(), config.string()) != args.end()) found.push_back(std::stoi(name));
  }
  return found;
}

// Runs the fake provider for the life of the object and learns its port from its log. If no port
// shows up within 60 seconds, `port` stays 0, which the test has to check before using it.
struct Provider {
  // Declared before `pid`, whose initializer writes the log into this folder. It is also removed
  // last, after the destructor has ended the process.
  ScratchDir dir;
  pid_t pid;
  int port = 0;
  Provider() : pid(test_support::start_process({built_executable("tests/fake-provider")}, (dir / "log").string())) {
    for (const auto until = std::chrono::steady_clock::now() + 60s; port == 0 && std::chrono::steady_clock::now() < until;) {
      const std::string log = read_file(dir / "log");
      const std::size_t at = log.find("port ");
      // Waits for the line end as well, since the log may be read halfway through a write: "port
      // 41" could be the start of "port 41234".
      if (at != std::string::npos && log.find('\n', at) != std::string::npos) port = std::stoi(log.substr(at + 5));
      std::this_thread::sleep_for(20ms);
    }
  }
  // Waiting after the kill reaps the child, so it is gone before its folder is deleted.
  ~Provider() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// `devtool sup start --hold` for the state folder `home`: its URL once it
// printed one, else the empty text (its log says why).
struct Driver {
  // The order of the members matters: `log` is built first because starting the process for `pid`
  // needs it.
  std::string log;
  pid_t pid;
  std::string url;
  // The log sits beside `home`, not in it, so the state folder is left for the tool to create, and
  // its mode can be checked. The free port merely supplies a number for the file name.
  Driver(const std::filesystem::path& home, const std::string& provider_url)
      : log((home.parent_path() / ("driver-" + std::to_string(free_port()) + ".log")).string()),
        pid(test_support::start_process({built_executable("tests/devtool"), "sup", "start", "--hold"}, log,
                                        {"PELMORA_HOME=" + home.string(), "PELMORA_ANTHROPIC_URL=" + provider_url})) {
    // 3000 rounds of 20 ms give the start at least 60 seconds.
    for (int i = 0; i < 3000 && url.empty(); ++i) {
      const std::string text = read_file(log);
      const std::size_t at = text.find("http://127.0.0.1:");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        url = text.substr(at, text.find('\n', at) - at);
      } else if (reap(pid, 0s) != -1) {
        // The check has already reaped the process, so its id may be reused by the system.
        // Clearing it keeps `stop` and the destructor from signalling a stranger.
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  int port() const { return std::stoi(url.substr(url.rfind(':') + 1)); }
  // SIGTERM, then its exit status.
  int stop() {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    const int status = reap(pid, 60s);
    pid = -1;
    return status;
  }
  ~Driver() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

Json policy_of(const std::filesystem::path& home) {
  // `env` sets the state folder for this one command and leaves the test's own environment alone.
  const test_support::ProcessResult result =
      test_support::run_process({"/usr/bin/env", "PELMORA_HOME=" + home.string(), built_executable("tests/devtool"),
                                 "sup", "policy"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const Json policy = brindlecoast::core::loads(result.out);
  const auto& p = policy.as_object();
  // Cut down to four values in a fixed order, so that callers can compare with a short literal
  // such as [2,true,0.1,32].
  return Json::array({p.at("output_shaping_level"), p.at("output_effort_clamp"), p.at("output_shaping_holdout"),
                      p.at("max_inflight")});
}

TEST(SupervisorEndToEndTest, SessionOptimizerServesRecordsAndStops) {
  // Declared before the driver and so destroyed after it: the provider outlives the optimizer that
  // forwards to it.
  const Provider provider;
  ASSERT_GT(provider.port, 0);
  const ScratchDir scratch;
  const std::filesystem::path home = scratch / "h";
  const std::string provider_url = "http://127.0.0.1:" + std::to_string(provider.port);
  Driver driver(home, provider_url);
  ASSERT_FALSE(driver.url.empty()) << read_file(driver.log) << read_file(home / "proxy.log");
  const int port = driver.port();

  EXPECT_EQ(body_of(roundtrip(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")),
            "{\"status\":\"ok\",\"product\":\"Pelmora\"}");
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(home / "proxy.json"), 0600u);
  EXPECT_EQ(mode_of(home / "local.secret"), 0600u);
  std::vector<std::string> keys;
  const Json config = brindlecoast::core::loads(read_file(home / "proxy.json"));
  for (const auto& [name, value] : config.as_object()) {
    keys.push_back(name);
  }
  // Comparing vectors checks the order of the members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"database_url", "encryption_key", "durable_state_enabled", "optimize",
                                            "optimizer_workers", "mcp_enabled", "anthropic_url", "optimizer_budget_ms"}));

  // The child: this build's executable, absolute, in its proxy mode.
  std::vector<pid_t> children = optimizers_of(home / "proxy.json");
  // Fatal on a mismatch, because the next check indexes the first element.
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(command_line(children[0]),
            (std::vector<std::string>{std::filesystem::canonical(built_executable("bin/pelmora")).string(), "--proxy",
                                      "--config", (home / "proxy.json").string(), "--host", "127.0.0.1", "--port",
                                      std::to_string(port)}));

  // A streamed request comes back whole and is recorded in the local store.
  const std::string body =
      R"({"model":"claude-sonnet-4-5","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const std::string reply = roundtrip(
      port, "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\ncontent-type: application/json\r\n"
            "anthropic-version: 2023-06-01\r\nx-api-key: k\r\ncontent-length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply;
  // This event closes a message stream, so finding it shows that the stream ran to its end, which
  // the 200 status alone would not.
  EXPECT_NE(reply.find("event: message_stop"), std::string::npos) << reply;
  // The row is settled after the reply, by the optimizer process.
  std::size_t rows = 0;
  // Recording happens in another process after the reply has ended, so the test polls the database
  // file, opening it anew each round, instead of reading it once.
  for (const auto until = std::chrono::steady_clock::now() + 60s; rows == 0 && std::chrono::steady_clock::now() < until;) {
    brindlecoast::service::storage::Store store("sqlite:///" + (home / "local.sqlite").string(), "", false, "",
                                                brindlecoast::service::storage_modules());
    rows = store.requests("local", 10).size();
    if (rows == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(rows, 1u);
  EXPECT_EQ(policy_of(home), brindlecoast::core::loads("[2,true,0.1,32]"));

  // Ctrl-C meant for the agent leaves the optimizer serving.
  ::kill(children[0], SIGINT);
  // Gives the signal time to act; a health check made at once could pass just before the process
  // died.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(health_ok(port, 3s));

  // Stopping the driver stops the optimizer and removes its record.
  EXPECT_EQ(driver.stop(), 0) << read_file(driver.log);
  // `is_empty` throws for a missing folder, so `sessions` itself has to remain and only its
  // contents go.
  EXPECT_TRUE(std::filesystem::is_empty(home / "sessions"));
  EXPECT_TRUE(optimizers_of(home / "proxy.json").empty());

  // The next session with output shaping switched off.
  write_file(home / "shaping.off", "");
  Driver again(home, provider_url);
  ASSERT_FALSE(again.url.empty()) << read_file(again.log);
  // The marker file turns off the three shaping values; the limit of 32 requests in flight is
  // unaffected.
  EXPECT_EQ(policy_of(home), brindlecoast::core::loads("[0,false,0,32]"));
  EXPECT_EQ(again.stop(), 0);
}

TEST(SupervisorEndToEndTest, RefusedConfigurationEndsTheStartWithTheLogLines) {
  const ScratchDir scratch;
  const std::filesystem::path home = scratch / "h";
  // This call returns only when the command ends, so a failed start must exit in spite of
  // `--hold`.
  const test_support::ProcessResult result = test_support::run_process(
      {"/usr/bin/env", "PELMORA_HOME=" + home.string(), "PELMORA_OPTIMIZER_BUDGET_MS=0",
       built_executable("tests/devtool"), "sup", "start", "--hold"});
  EXPECT_EQ(result.status, 1);
  const std::string first = result.err.substr(0, result.err.find('\n'));
  EXPECT_EQ(first, "optimizer did not start; see " + (home / "proxy.log").string()) << result.err;
  // The search starts at the newline that ends the first line, so it finds an indented line below
  // the message, not text within it.
  EXPECT_NE(result.err.find("\n  ", first.size()), std::string::npos);
  EXPECT_NE(result.err.find("Invalid optimizer budget", first.size()), std::string::npos) << result.err;
  EXPECT_TRUE(optimizers_of(home / "proxy.json").empty());
  EXPECT_TRUE(std::filesystem::is_empty(home / "sessions"));
}

// Starts the executable directly, without the supervisor, to check its own handling of the two
// signals.
TEST(ProxyModeTest, InheritedIgnoredInterruptStaysIgnoredAndTerminationDrains) {
  const ScratchDir scratch;
  write_file(scratch / "proxy.json", "{\"database_url\": \"sqlite:///" + (scratch / "local.sqlite").string() +
                                         "\", \"optimizer_workers\": 0}");
  // Both output streams go to this one file, where the test later looks for the port and for the
  // reason of a failure.
  const int log = ::open((scratch / "proxy.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  desktop::SpawnOptions options;
  options.stdout_fd = log;
  options.stderr_fd = log;
  // An ignored signal stays ignored across exec, so the optimizer starts out this way and must not
  // install its own SIGINT handler over it.
  options.ignore_interrupt = true;
  // On a port it picks and names once it listens.
  desktop::Child child(desktop::spawn({built_executable("bin/pelmora"), "--proxy", "--config",
                                       (scratch / "proxy.json").string(), "--host", "127.0.0.1", "--port", "0"},
                                      options));
  ::close(log);
  const int port = test_support::listening_port((scratch / "proxy.log").string(), child.pid()).value_or(0);
  ASSERT_NE(port, 0) << read_file(scratch / "proxy.log");
  bool up = false;
  // Allows at least 30 seconds (600 pauses of 50 ms) but stops early if the child has exited,
  // since it can no longer become healthy.
  for (int i = 0; i < 600 && !up && !child.exited(); ++i) {
    up = health_ok(port, 3s);
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << read_file(scratch / "proxy.log");
  child.signal(SIGINT);
  // False means the child was still running after half a second; the health check that follows
  // shows that it also still answers.
  EXPECT_FALSE(child.wait_until(std::chrono::steady_clock::now() + 500ms));
  EXPECT_TRUE(health_ok(port, 3s));
  child.signal(SIGTERM);
  EXPECT_TRUE(child.wait_until(std::chrono::steady_clock::now() + 40s));
  // Status 0 shows that the program handled SIGTERM and finished by itself, as the signal's
  // default action would have killed it.
  EXPECT_EQ(child.exit_status(), 0) << read_file(scratch / "proxy.log");
}

}  // namespace
}  // namespace pelmora_shell::supervisor
