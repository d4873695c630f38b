#include "pelmora_shell/desktop/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "brindlecoast/core/errors.hpp"

extern char** environ;

namespace pelmora_shell::desktop {
namespace {

namespace core = brindlecoast::core;

void check_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) throw core::InvalidValue("embedded null byte");
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawn's file actions and attributes, released on every path.
struct Actions {
  posix_spawn_file_actions_t value;
  Actions() {
    if (int error = posix_spawn_file_actions_init(&value)) throw core::IoFailure(std::strerror(error));
  }
  ~Actions() { posix_spawn_file_actions_destroy(&value); }
};
struct Attributes {
  posix_spawnattr_t value;
  Attributes() {
    if (int error = posix_spawnattr_init(&value)) throw core::IoFailure(std::strerror(error));
  }
  ~Attributes() { posix_spawnattr_destroy(&value); }
};

// A child inherits an ignored signal as ignored, while posix_spawn resets a
// caught one to its default: the only way to start a child with SIGINT
// ignored is to ignore it here for the instant of the spawn. The lock keeps
// two spawns from restoring each other's saved disposition.
std::mutex& interrupt_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) throw core::InvalidValue("no program to start");
  for (const std::string& arg : argv) check_text(arg);
  if (options.environment) {
    for (const std::string& entry : *options.environment) check_text(entry);
  }
  Actions actions;
  if (options.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions.value, options.stdin_fd, STDIN_FILENO);
  if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions.value, options.stdout_fd, STDOUT_FILENO);
  if (options.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions.value, options.stderr_fd, STDERR_FILENO);
  // Nothing of ours beyond the three standard streams reaches the child:
  // not the log's own descriptor, not a listening socket, not a database.
  posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
  Attributes attributes;
  // Signals blocked on the calling thread stay unblocked in the child.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes.value, &none);
  posix_spawnattr_setflags(&attributes.value,
                           static_cast<short>(POSIX_SPAWN_SETSIGMASK | (options.new_session ? POSIX_SPAWN_SETSID : 0)));

  std::vector<char*> args = pointers(argv);
  std::vector<char*> env = options.environment ? pointers(*options.environment) : std::vector<char*>{};
  char** envp = options.environment ? env.data() : environ;
  pid_t pid = -1;
  int error = 0;
  if (options.ignore_interrupt) {
    const std::lock_guard lock(interrupt_mutex());
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &saved);
    error = posix_spawn(&pid, argv[0].c_str(), &actions.value, &attributes.value, args.data(), envp);
    ::sigaction(SIGINT, &saved, nullptr);
  } else {
    error = posix_spawn(&pid, argv[0].c_str(), &actions.value, &attributes.value, args.data(), envp);
  }
  if (error != 0) throw core::IoFailure(std::string(std::strerror(error)) + ": '" + argv[0] + "'");
  return pid;
}

Child::~Child() {
  const std::lock_guard lock(mutex_);
  if (!status_) reap(false);
}

bool Child::reap(bool block) {
  if (status_) return true;
  int raw = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    if (got == pid_) break;
    if (got == 0) return false;
    if (errno == EINTR) continue;
    // ECHILD: someone else collected it (or it was never ours to collect);
    // either way it is gone.
    status_ = -1;
    return true;
  }
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
  return true;
}

bool Child::exited() {
  const std::lock_guard lock(mutex_);
  return reap(false);
}

std::optional<int> Child::exit_status() {
  const std::lock_guard lock(mutex_);
  reap(false);
  return status_;
}

bool Child::wait_until(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono_literals;
  auto pause = 1ms;
  for (;;) {
    if (exited()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void Child::wait() {
  const std::lock_guard lock(mutex_);
  reap(true);
}

bool Child::signal(int signal) {
  const std::lock_guard lock(mutex_);
  if (reap(false) || pid_ <= 0) return false;
  return ::kill(pid_, signal) == 0;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace pelmora_shell::desktop
