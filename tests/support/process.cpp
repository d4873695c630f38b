/*
 * Starts child processes with posix_spawn and watches them for tests. run_process holds the caller
 * until the child ends: a writer thread feeds standard input while the calling thread drains both
 * output pipes, and the child is reaped last. start_process returns at once with the output going
 * to a log file, which listening_port can then poll for the announced port. Start failures go to
 * ADD_FAILURE, which does not end the test, so callers still get a result to check.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

extern char** environ;

namespace test_support {

std::string built_executable(std::string_view relative) {
  if (const char* dir = std::getenv("PELMORA_BINARY_DIR")) return (std::filesystem::path(dir) / relative).string();
  // For a test at /build/tests/unit the two parent_path calls give /build, so "bin/pelmora"
  // becomes /build/bin/pelmora.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / relative).string();
}

namespace {

// Owns the descriptors of one pipe until they are handed on or closed.
struct Pipe {
  int fd[2] = {-1, -1};
  // Close-on-exec keeps these ends out of the child; if it inherited the write end of its own
  // input pipe, it would never see end of input. The copies that adddup2 makes on 0, 1 and 2 do
  // not carry the flag.
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close(int end) {
    if (fd[end] >= 0) ::close(fd[end]);
    // -1 marks the end as gone, so a repeated close and the destructor leave it alone.
    fd[end] = -1;
  }
  ~Pipe() {
    close(0);
    close(1);
  }
};

// Feeds `input` to `fd` and closes it. The child may stop reading early (an
// oversized line); the writer must then see EPIPE, not die of SIGPIPE.
void feed(int fd, const std::string& input) {
  // SIGPIPE from a write goes to the writing thread, so blocking it in this thread is enough and
  // leaves the other threads' masks unchanged.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  std::size_t sent = 0;
  while (sent < input.size()) {
    const ssize_t n = ::write(fd, input.data() + sent, input.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Drains both pipes together so a child that fills one cannot stall; closes
// them at the end.
void drain(int out_fd, int err_fd, ProcessResult& result) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents; the read then returns what is left in the pipe, or 0 at its
      // end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other stream goes on alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Only a failed poll leaves anything open here.
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::optional<std::string>& input,
                          const std::string& cwd) {
  ProcessResult result;
  if (argv.empty()) {
    ADD_FAILURE() << "no program to run";
    return result;
  }
  Pipe in;
  Pipe out;
  Pipe err;
  if ((input && !in.open()) || !out.open() || !err.open()) {
    ADD_FAILURE() << "pipe failed: " << std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the child's ends: drain sees end of file only once no write
  // end is open.
  in.close(0);
  out.close(1);
  err.close(1);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    return result;
  }
  // Input larger than the pipe holds blocks until the child reads, while the child may be blocked
  // on output nobody has drained; hence a thread of its own.
  std::thread writer;
  if (input) {
    writer = std::thread(feed, in.fd[1], std::cref(*input));
    in.fd[1] = -1;  // the writer closes it
  }
  drain(out.fd[0], err.fd[0], result);
  // drain has closed both, and Pipe's destructor must not close the same numbers again, as they
  // may name other files by then.
  out.fd[0] = -1;
  err.fd[0] = -1;
  if (writer.joinable()) writer.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

pid_t start_process(const std::vector<std::string>& argv, const std::string& log,
                    const std::vector<std::string>& environment) {
  if (argv.empty()) {
    ADD_FAILURE() << "no program to start";
    return -1;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The given entries come before the inherited ones, so a lookup that takes the first match, as
  // glibc's getenv does, finds them when a name occurs twice.
  std::vector<std::string> variables(environment);
  for (char** entry = environ; *entry; ++entry) variables.emplace_back(*entry);
  std::vector<char*> envp;
  // Pointers are taken only once the vector is complete, since growth can move the strings and
  // their characters.
  for (std::string& entry : variables) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open on 1: sharing that descriptor's file offset keeps the two streams from
  // overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    return -1;
  }
  return pid;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The port was 0 at bind, so the kernel chose one; getsockname reads it back.
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

ClosedPort::ClosedPort() {
  // Close-on-exec, so that a child started meanwhile does not keep the port bound after this
  // object is gone.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "no loopback port to hold: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ClosedPort::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

namespace {

// The port of the first complete "listening on http://HOST:PORT" line of
// `text`; 0 while there is none.
std::uint16_t listening_line_port(const std::string& text) {
  static constexpr std::string_view kMark = "listening on http://";
  const std::size_t at = text.find(kMark);
  if (at == std::string::npos) return 0;
  const std::size_t end = text.find_first_of(" \n", at + kMark.size());
  if (end == std::string::npos) return 0;  // the line is still being written
  const std::size_t colon = text.rfind(':', end);
  if (colon == std::string::npos || colon < at + kMark.size()) return 0;
  unsigned port = 0;
  const auto [stop, error] = std::from_chars(text.data() + colon + 1, text.data() + end, port);
  if (error != std::errc() || stop != text.data() + end || port == 0 || port > 65535) return 0;
  return static_cast<std::uint16_t>(port);
}

// Whether `pid` has ended, leaving it unreaped.
bool ended(pid_t pid) {
  siginfo_t info{};
  // waitid also returns 0 when nothing has ended yet, and si_pid is then 0, hence the comparison.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

std::optional<std::uint16_t> listening_port(const std::string& log, pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream file(log, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Checked before the child's end, so a port already in the log is returned even if the server
    // has since exited.
    if (const std::uint16_t port = listening_line_port(text)) return port;
    if (ended(pid) || std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last try, for a condition that came true during the final sleep; with a limit of zero it
  // is the only one.
  return done();
}

}  // namespace test_support
