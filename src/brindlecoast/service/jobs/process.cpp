#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "brindlecoast/service/jobs.hpp"

extern char** environ;

namespace brindlecoast::service::jobs {

namespace {

// Python's form of an operating-system error, which callers of the tools
// already know how to read.
std::string os_message(int number, std::string_view what, const std::string& subject) {
  std::string out = "[Errno " + std::to_string(number) + "] " + std::string(what);
  if (!subject.empty()) out += ": '" + subject + "'";
  return out;
}

// Closes the attribute and file-action objects on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool have_actions = false;
  bool have_attributes = false;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attributes) posix_spawnattr_destroy(&attributes);
  }
};

void check(int result, const char* what) {
  if (result != 0) throw OsError(result, what, "");
}

std::pair<core::Descriptor, core::Descriptor> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw OsError(errno, std::strerror(errno), "pipe");
  return {core::Descriptor(ends[0]), core::Descriptor(ends[1])};
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw OsError(errno, std::strerror(errno), "fcntl");
}

}  // namespace

OsError::OsError(int number, const std::string& message) : core::IoFailure(message, "os_error"), number_(number) {}

OsError::OsError(int number, std::string_view what, const std::string& subject)
    : OsError(number, os_message(number, what, subject)) {}

std::unique_ptr<Process> Process::spawn(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  auto [in_read, in_write] = make_pipe();
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();

  SpawnSetup setup;
  check(posix_spawn_file_actions_init(&setup.actions), "posix_spawn_file_actions_init");
  setup.have_actions = true;
  check(posix_spawnattr_init(&setup.attributes), "posix_spawnattr_init");
  setup.have_attributes = true;
  check(posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), 0), "adddup2");
  check(posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1), "adddup2");
  check(posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2), "adddup2");
  check(posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str()), "addchdir");
  // Nothing of the server's (its protocol streams' duplicates, sockets,
  // spools) reaches the command.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3), "addclosefrom");

  // Its own session, so that one kill of the group ends everything it
  // started; SIGPIPE and SIGXFSZ, which the server ignores, back at their
  // defaults (an ignored signal stays ignored across exec); no signal blocked.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigset_t mask;
  sigemptyset(&mask);
  check(posix_spawnattr_setsigdefault(&setup.attributes, &defaults), "setsigdefault");
  check(posix_spawnattr_setsigmask(&setup.attributes, &mask), "setsigmask");
  check(posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
        "setflags");

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  std::unique_ptr<Process> process(new Process());
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv.front().c_str(), &setup.actions, &setup.attributes, args.data(), environ);
  if (failed != 0) throw OsError(failed, std::strerror(failed), argv.front());
  process->pid_ = pid;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int error = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    process->pid_ = -1;
    throw OsError(error, std::strerror(error), "pidfd_open");
  }
  process->pidfd_ = core::Descriptor(pidfd);
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  set_nonblocking(in_write.get());
  set_nonblocking(out_read.get());
  set_nonblocking(err_read.get());
  process->input_ = std::move(in_write);
  process->outputs_[0] = std::move(out_read);
  process->outputs_[1] = std::move(err_read);
  return process;
}

Process::~Process() {
  // A child we never reaped would otherwise outlive us in its own session.
  if (pid_ > 0 && !returncode_) ::kill(-pid_, SIGKILL);
}

bool Process::reap() {
  if (returncode_) return true;
  siginfo_t info{};
  const int result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  if (result != 0) {
    if (errno == EINTR) return false;
    // Someone else reaped it (a SIGCHLD disposition of SIG_IGN): the status
    // is lost; report it as a failure rather than wait forever.
    returncode_ = -1;
    return true;
  }
  if (info.si_pid == 0) return false;
  returncode_ = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  return true;
}

}  // namespace brindlecoast::service::jobs
