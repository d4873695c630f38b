// The working tree's source files, listed by git.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/repository_evidence.hpp"

extern char** environ;

namespace brindlecoast::service::repository_evidence {

namespace {

using core::Descriptor;
using core::IoFailure;
using Clock = std::chrono::steady_clock;

// What git wrote on standard error, kept for the failure message.
constexpr std::size_t kMaxErrorBytes = 4096;

std::string os_message(std::string_view what, int error) { return std::string(what) + ": " + std::strerror(error); }

void make_pipe(Descriptor& read_end, Descriptor& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw IoFailure(os_message("cannot create a pipe", errno));
  read_end = Descriptor(fds[0]);
  write_end = Descriptor(fds[1]);
}

struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A child in a process group of its own: whatever it starts in turn
// (git runs helpers) goes with it when the group is killed, and the child
// is always reaped, so nothing outlives the call.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void kill_group() { ::kill(-pid_, SIGKILL); }
  // Whether the child has ended, without reaping it, so that its group id
  // cannot pass to another process before the group is killed.
  bool ended() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) < 0) {
      if (errno != EINTR) return true;  // nothing left to wait for
    }
    return info.si_pid != 0;
  }
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

[[noreturn]] void timed_out(Child& child, std::chrono::milliseconds timeout, std::string_view what) {
  child.kill_group();
  child.wait();
  const auto ms = timeout.count();
  throw IoFailure(std::string(what) + " timed out after " +
                  (ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms"));
}

// Runs `argv` (found through PATH, no shell) with standard input empty and
// both outputs captured, keeping at most `out_cap` bytes of standard output
// and counting the rest; past `timeout` the process group is killed.
GitRun run_captured(const std::vector<std::string>& argv, std::size_t out_cap, std::chrono::milliseconds timeout,
                    std::string_view what) {
  Descriptor out_read, out_write, err_read, err_write;
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (spawned != 0) throw IoFailure(std::string(std::strerror(spawned)) + ": '" + argv.front() + "'");
  Child child(pid);
  out_write = Descriptor();
  err_write = Descriptor();

  GitRun captured;
  const Clock::time_point deadline = Clock::now() + timeout;
  char buf[65'536];
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) timed_out(child, timeout, what);
    pollfd fds[2];
    nfds_t count = 0;
    if (out_open) fds[count++] = {out_read.get(), POLLIN, 0};
    if (err_open) fds[count++] = {err_read.get(), POLLIN, 0};
    const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw IoFailure(os_message("cannot wait for git", errno));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const bool is_out = fds[i].fd == out_read.get();
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw IoFailure(os_message("cannot read git's output", errno));
      }
      if (n == 0) {
        (is_out ? out_open : err_open) = false;
        continue;
      }
      const auto got = static_cast<std::size_t>(n);
      if (is_out) {
        // Past the cap the output is only counted: the listing fails as too
        // large, but git still exits on its own and its status decides first.
        captured.out_bytes += got;
        if (captured.out.size() < out_cap) captured.out.append(buf, std::min(got, out_cap - captured.out.size()));
      } else if (captured.err.size() < kMaxErrorBytes) {
        captured.err.append(buf, std::min(got, kMaxErrorBytes - captured.err.size()));
      }
    }
  }
  // Both outputs closed. Whatever the child left running in its group goes
  // before the child is reaped.
  while (!child.ended()) {
    if (Clock::now() >= deadline) timed_out(child, timeout, what);
    ::usleep(2'000);
  }
  child.kill_group();
  captured.status = child.wait();
  return captured;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text);
}

bool kept(std::string_view name) {
  if (language_of_suffix(suffix_of(name)).empty()) return false;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    if (skipped_component(name.substr(pos, slash - pos))) return false;
    pos = slash + 1;
  }
  return true;
}

}  // namespace

GitRun run_git(const std::vector<std::string>& args, std::size_t out_cap, std::chrono::milliseconds timeout,
               std::string_view what) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("git");
  argv.insert(argv.end(), args.begin(), args.end());
  return run_captured(argv, out_cap, timeout, what);
}

std::vector<std::string> tracked_paths(const std::string& root, std::size_t max_files,
                                       std::chrono::milliseconds timeout) {
  std::vector<std::string> out = source_paths(root, timeout);
  if (out.size() > max_files) out.resize(max_files);
  return out;
}

std::vector<std::string> source_paths(const std::string& root, std::chrono::milliseconds timeout) {
  char resolved[PATH_MAX];
  if (::realpath(root.c_str(), resolved) == nullptr) {
    throw IoFailure(std::string(std::strerror(errno)) + ": '" + root + "'");
  }
  // core.fsmonitor names a command that git would run to ask which files
  // changed; a repository we only read must never run anything.
  const std::vector<std::string> argv = {"git", "-c", "core.fsmonitor=false", "-C", resolved, "ls-files", "-c",
                                         "-o", "--exclude-standard", "-z"};
  const GitRun run = run_captured(argv, kMaxListingBytes + 1, timeout, "git ls-files");
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
    const std::string how = WIFEXITED(run.status) ? "exited with status " + std::to_string(WEXITSTATUS(run.status))
                                                  : "was killed by signal " + std::to_string(WTERMSIG(run.status));
    const std::string err = trimmed(run.err);
    throw IoFailure("git ls-files " + how + (err.empty() ? std::string() : ": " + err));
  }
  if (run.out_bytes > kMaxListingBytes) {
    throw core::InvalidValue("repository listing too large; supply paths explicitly");
  }

  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < run.out.size()) {
    std::size_t end = run.out.find('\0', pos);
    if (end == std::string::npos) end = run.out.size();
    if (end > pos) names.push_back(core::text::decode_utf8_strict(std::string_view(run.out).substr(pos, end - pos)));
    pos = end + 1;
  }
  // Code-point order is byte order of UTF-8.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::vector<std::string> out;
  for (std::string& name : names) {
    if (kept(name)) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace brindlecoast::service::repository_evidence
