#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <system_error>
#include <thread>

#include "brindlecoast/core/descriptor.hpp"
#include "pelmora_shell/launch.hpp"

namespace pelmora_shell::launch {

namespace {

using Clock = std::chrono::steady_clock;

// The agent's process id for the signal handler, 0 when there is none to
// signal. A handler can reach nothing but a lock-free atomic, hence this
// one process-wide value: one agent runs per launcher.
std::atomic<pid_t> g_agent{0};
// Handlers between reading g_agent and their kill(); the reaper waits for
// them, so an id it is about to release is never signalled afterwards.
std::atomic<int> g_forwarding{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

constexpr std::array<int, 3> kForwarded = {SIGINT, SIGTERM, SIGHUP};

void forward(int number, siginfo_t* info, void*) {
  // A signal that names no sending process came from the kernel: the
  // terminal's Ctrl-C or hang-up, which reaches the agent directly (it is in
  // our process group), so forwarding it would deliver it twice.
  if (info == nullptr || info->si_code > 0 || info->si_pid == 0) return;
  const int saved_errno = errno;
  g_forwarding.fetch_add(1);
  const pid_t pid = g_agent.load();
  if (pid > 0) ::kill(pid, number);
  g_forwarding.fetch_sub(1);
  errno = saved_errno;
}

// The handlers of the three signals while the agent runs; the earlier ones
// come back when it goes, whatever the outcome. A restore that fails is
// ignored and the others are still restored.
class ForwardingHandlers {
 public:
  ForwardingHandlers() {
    struct sigaction action {};
    action.sa_sigaction = forward;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kForwarded.size(); ++i) {
      installed_[i] = ::sigaction(kForwarded[i], &action, &previous_[i]) == 0;
    }
  }
  ~ForwardingHandlers() {
    for (std::size_t i = 0; i < kForwarded.size(); ++i) {
      if (installed_[i]) ::sigaction(kForwarded[i], &previous_[i], nullptr);
    }
  }
  ForwardingHandlers(const ForwardingHandlers&) = delete;
  ForwardingHandlers& operator=(const ForwardingHandlers&) = delete;

 private:
  std::array<struct sigaction, 3> previous_{};
  std::array<bool, 3> installed_{};
};

// The agent as the handler sees it; cleared on every way out.
class AgentPid {
 public:
  explicit AgentPid(pid_t pid) : pid_(pid) { g_agent.store(pid); }
  ~AgentPid() { release(); }
  AgentPid(const AgentPid&) = delete;
  AgentPid& operator=(const AgentPid&) = delete;
  // After this no handler signals the id again.
  void release() noexcept {
    g_agent.store(0);
    while (g_forwarding.load() != 0) sched_yield();
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Starts the agent: `executable` as program and argv[0], the planned
// environment only, an empty signal mask, SIGPIPE at its default (the
// launcher's own choice for it is not the agent's), every descriptor above
// standard error closed. Dispositions the launcher inherited as ignored
// (SIGINT or SIGHUP under nohup or in a background job) stay ignored, as a
// shell would leave them.
pid_t spawn_agent(const std::string& executable, const std::vector<std::string>& argv, const Environ& environment) {
  std::vector<std::string> entries;
  entries.reserve(environment.size());
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{executable};
  for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i]);
  std::vector<char*> arg_pointers;
  for (std::string& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, arg_pointers.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) throw std::system_error(failed, std::generic_category(), executable);
  return pid;
}

// True when the child has ended (its exit is left to collect).
bool ended(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitid");
  }
}

// Waits up to `slice` for the child to end; true when it has.
bool wait_slice(pid_t pid, int pidfd, std::chrono::milliseconds slice) {
  const Clock::time_point until = Clock::now() + slice;
  for (;;) {
    if (ended(pid)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    if (pidfd >= 0) {
      pollfd item{pidfd, POLLIN, 0};
      const int ready = ::poll(&item, 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    } else {
      // Kernels without process descriptors: a short sleep per check.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 20)));
    }
  }
}

// Collects the exit of an ended child: the handler lets go of its id first.
int collect(AgentPid& agent) {
  agent.release();
  int status = 0;
  while (::waitpid(agent.pid(), &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void report_in_background(const std::shared_ptr<Session>& session) {
  std::thread([session] {
    try {
      session->report_meters();
    } catch (...) {
      // Meters are best effort; the next report is scheduled all the same.
    }
  }).detach();
}

void say(std::string_view line) { std::cerr << line << '\n' << std::flush; }

int wait_for_agent(AgentPid& agent, const std::shared_ptr<Session>& session, const WatchOptions& options) {
  // Readable once the child has ended; -1 where the kernel has none.
  const brindlecoast::core::Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, agent.pid(), 0)));
  const std::chrono::milliseconds meter_interval =
      options.meter_interval ? *options.meter_interval
      : session              ? std::chrono::duration_cast<std::chrono::milliseconds>(session->meter_interval())
                             : std::chrono::milliseconds(0);
  Clock::time_point next_meter = Clock::now() + meter_interval;
  int attempts = 0;
  bool exhausted = false;
  for (;;) {
    if (wait_slice(agent.pid(), pidfd.get(), options.interval)) return collect(agent);
    if (!session) continue;
    if (Clock::now() >= next_meter) {
      next_meter = Clock::now() + meter_interval;
      report_in_background(session);
    }
    if (exhausted || !session->optimizer_exited()) continue;
    const int port = session->optimizer_port();
    if (attempts >= options.restart_limit) {
      say("pelmora: optimizer recovery exhausted; this running agent still uses its original URL. Exit and resume "
          "the agent directly to bypass Pelmora.");
      exhausted = true;
      continue;
    }
    ++attempts;
    say("pelmora: optimizer exited; restoring the same session endpoint (attempt " + std::to_string(attempts) + "/" +
        std::to_string(options.restart_limit) + "). An interrupted request may need retrying.");
    try {
      session->restart_on(port);
    } catch (const std::exception&) {
      // Counted as an attempt; the next slice finds the optimizer still
      // down and tries again while attempts remain.
    }
  }
}

}  // namespace

int run_child(const std::string& executable, const std::vector<std::string>& argv, const Environ& environment,
              const std::shared_ptr<Session>& session, const WatchOptions& options) {
  AgentPid agent(spawn_agent(executable, argv, environment));
  ForwardingHandlers handlers;
  try {
    return wait_for_agent(agent, session, options);
  } catch (...) {
    // Only the watch has failed; from here on no handler signals the id,
    // which may be released by whoever collects it.
    agent.release();
    throw;
  }
}

int exit_status(int return_code) noexcept { return return_code < 0 ? 256 + return_code : return_code & 0xff; }

}  // namespace pelmora_shell::launch
