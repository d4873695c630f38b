// Worker children and the exchange of one frame with them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/service/optimizer/process.hpp"

extern char** environ;

namespace brindlecoast::service::optimizer::process {

using core::InvalidValue;
using core::IoFailure;
using core::Json;

namespace {

std::string os_message(std::string_view what, int error) { return std::string(what) + ": " + std::strerror(error); }

using core::Descriptor;

// A pipe whose ends are close-on-exec and never 0, 1 or 2, so the child's
// dup2 onto its standard streams always moves them (a closed standard stream
// in the server could otherwise hand us descriptor 0 or 1).
void make_pipe(Descriptor& read_end, Descriptor& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw IoFailure(os_message("cannot create a pipe", errno));
  Descriptor ends[2]{Descriptor(fds[0]), Descriptor(fds[1])};
  for (Descriptor& end : ends) {
    if (end.get() > 2) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw IoFailure(os_message("cannot create a pipe", errno));
    end = Descriptor(moved);
  }
  read_end = Descriptor(ends[0].release());
  write_end = Descriptor(ends[1].release());
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Spawn attributes and file actions, released on every path.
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
};

// write(2) that reports a closed reader as EPIPE instead of raising SIGPIPE:
// the signal is blocked on this thread for the call, and one that the write
// itself raised is taken back before the mask is restored.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t written = ::write(fd, data, size);
  const int error = errno;
  if (written < 0 && error == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return written;
}

// What is left until `deadline`, for ppoll; null for a deadline that never
// comes.
const timespec* remaining(Clock::time_point deadline, Clock::time_point now, timespec& storage) {
  if (deadline == Clock::time_point::max()) return nullptr;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
  storage.tv_sec = static_cast<time_t>(left / 1'000'000'000);
  storage.tv_nsec = static_cast<long>(left % 1'000'000'000);
  return &storage;
}

}  // namespace

std::shared_ptr<WorkerProcess> WorkerProcess::start(const std::vector<std::string>& command) {
  if (command.empty()) throw IoFailure("cannot start optimizer worker: empty command");
  Descriptor child_in;
  Descriptor parent_in;
  Descriptor parent_out;
  Descriptor child_out;
  make_pipe(child_in, parent_in);
  make_pipe(parent_out, child_out);

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, child_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, child_out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing of the server (listening sockets, database connections, other
  // workers' pipes) reaches the child, whoever opened it without O_CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
  if (spawned != 0) throw IoFailure(os_message("cannot start optimizer worker " + command.front(), spawned));

  std::shared_ptr<WorkerProcess> process(new WorkerProcess());
  process->pid_ = pid;
  process->pidfd_ = pidfd_open(pid);
  if (process->pidfd_ < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    process->collected_ = true;
    throw IoFailure(os_message("cannot watch optimizer worker", error));
  }
  process->input_ = parent_in.release();
  process->output_ = parent_out.release();
  return process;
}

WorkerProcess::~WorkerProcess() {
  if (!collected_ && pidfd_ >= 0) {
    // Not reaped (a wait that ran out): make sure it dies, and collect it if
    // it already has, so no zombie outlives its record.
    pidfd_send_signal(pidfd_, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
  }
  for (int fd : {input_, output_, pidfd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void WorkerProcess::set_nonblocking() {
  for (int fd : {input_, output_}) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      throw IoFailure(os_message("cannot make a worker pipe non-blocking", errno));
    }
  }
}

void WorkerProcess::kill() noexcept {
  if (!collected_) pidfd_send_signal(pidfd_, SIGKILL);
}

void WorkerProcess::wait(std::chrono::milliseconds wait) {
  if (collected_) return;
  const Clock::time_point deadline = Clock::now() + wait;
  for (;;) {
    // Through the process descriptor, so a recycled process id can never be
    // collected in its place.
    siginfo_t info{};
    const int got = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
    if ((got == 0 && info.si_pid != 0) || (got < 0 && errno == ECHILD)) {
      // ECHILD: something else collected it; it is gone either way.
      collected_ = true;
      return;
    }
    if (got < 0 && errno != EINTR) throw IoFailure(os_message("cannot wait for optimizer worker", errno));
    const Clock::time_point now = Clock::now();
    if (now >= deadline) throw Timeout("optimizer worker did not exit");
    // The process descriptor becomes readable when the child exits.
    pollfd watch{pidfd_, POLLIN, 0};
    timespec storage{};
    ::ppoll(&watch, 1, remaining(deadline, now, storage), nullptr);
  }
}

Json exchange(WorkerProcess& process, std::string_view data, Clock::time_point deadline) {
  std::string_view outgoing = data;
  std::string incoming;
  char chunk[READ_CHUNK];
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (deadline <= now) throw Timeout("optimizer deadline");

    pollfd watch[2] = {{process.output(), POLLIN, 0}, {process.input(), POLLOUT, 0}};
    timespec storage{};
    const int ready = ::ppoll(watch, outgoing.empty() ? 1 : 2, remaining(deadline, now, storage), nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw IoFailure(os_message("cannot wait for optimizer worker", errno));
    }
    if (ready == 0) continue;  // the deadline test above decides

    // An error or hang-up on the write end means the reader is gone; the
    // write then reports it as EPIPE.
    if (!outgoing.empty() && (watch[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t written = write_no_sigpipe(process.input(), outgoing.data(), outgoing.size());
      if (written >= 0) {
        outgoing.remove_prefix(static_cast<std::size_t>(written));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        throw IoFailure(os_message("cannot write to optimizer worker", errno));
      }
    }
    if (watch[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t got = ::read(process.output(), chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        throw IoFailure(os_message("cannot read from optimizer worker", errno));
      }
      if (got == 0) throw EndOfStream("optimizer exited");
      incoming.append(chunk, static_cast<std::size_t>(got));
      if (incoming.size() > MAX_FRAME) throw InvalidValue("optimizer response too large");
      if (incoming.back() == '\n') {
        if (!outgoing.empty() || std::count(incoming.begin(), incoming.end(), '\n') != 1) {
          throw InvalidValue("invalid optimizer framing");
        }
        return core::loads_bytes(incoming);
      }
    }
  }
}

}  // namespace brindlecoast::service::optimizer::process
