#include <signal.h>

#include <array>
#include <atomic>
#include <future>
#include <iostream>
#include <thread>

#include "brindlecoast/service/agent_table.hpp"
#include "pelmora_shell/connect.hpp"

#include "pelmora_shell/launch.hpp"

namespace pelmora_shell::launch {

namespace agent_table = brindlecoast::service::agent_table;

namespace {

// The first of SIGINT, SIGTERM and SIGHUP that arrived while the session's
// optimizer was starting; 0 for none. Only a handler writes it.
std::atomic<int> g_start_signal{0};

void note_start_signal(int number) {
  int none = 0;
  g_start_signal.compare_exchange_strong(none, number);
}

// While the optimizer starts (up to the supervisor's start time-out) the
// three signals are held back: ended there, the launcher would leave the
// half-started optimizer running with nobody to stop it. A signal the
// launcher inherited as ignored stays ignored.
class StartSignals {
 public:
  StartSignals() {
    g_start_signal.store(0);
    struct sigaction action {};
    action.sa_handler = note_start_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      struct sigaction current {};
      if (::sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
      installed_[i] = ::sigaction(kSignals[i], &action, &previous_[i]) == 0;
    }
  }
  ~StartSignals() { restore(); }
  StartSignals(const StartSignals&) = delete;
  StartSignals& operator=(const StartSignals&) = delete;

  void restore() noexcept {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
      installed_[i] = false;
    }
  }
  int pending() const noexcept { return g_start_signal.load(); }

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> previous_{};
  std::array<bool, 3> installed_{};
};

void stop_quietly(const std::shared_ptr<Session>& session) noexcept {
  if (!session) return;
  try {
    session->stop();
  } catch (...) {
    // Stopping is best effort: it changes neither the agent's status nor a
    // failure already on its way out.
  }
}

// Retires what older versions wrote into Claude Code's settings for a
// loopback relay that no longer exists; Claude Code applies its settings
// over the environment we give it, so a leftover route would send the
// session to a dead port. Every failure is ignored.
void retire_legacy_route(std::string_view agent, const RunContext& context) {
  const agent_table::Row* row = agent_table::find(agent);
  if (row == nullptr || !row->connect_settings || !context.retire_local_route) return;
  try {
    if (context.retire_local_route()) {
      std::cerr << "pelmora: removed the old loopback route from Claude Code's settings; `pelmora run claude` "
                   "replaces it\n";
    }
  } catch (...) {
  }
}

}  // namespace

bool retire_local_route_within_bound() {
  auto outcome = std::make_shared<std::promise<bool>>();
  std::future<bool> removed = outcome->get_future();
  // Left behind when it overruns: it holds nothing of ours, and whatever it
  // finally removes is a dead route.
  std::thread([outcome] {
    try {
      outcome->set_value(connect::retire_local_route());
    } catch (...) {
      outcome->set_exception(std::current_exception());
    }
  }).detach();
  if (removed.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
  return removed.get();
}

int run(const RunRequest& request, const RunContext& context) {
  const Resolution resolution = resolve(request.agent, request.arguments, request.executable, context.environ);
  retire_legacy_route(request.agent, context);

  std::shared_ptr<Session> session;
  std::optional<std::string> url = request.url;
  std::optional<bool> live = request.live;
  bool failed = false;
  std::optional<std::string> start_error;
  if (!url) {
    StartSignals signals;
    StartResult started = start_optimizer(context.sessions, request.home);
    session = started.session;
    if (const int number = signals.pending(); number != 0) {
      // Asked to end while the optimizer came up: take it down, then end
      // as that signal would have ended us.
      stop_quietly(session);
      signals.restore();
      ::raise(number);
      return -number;
    }
    if (started.url) {
      url = started.url;
    } else {
      failed = true;
      start_error = started.error;
      url = "http://127.0.0.1:0";
      live = false;
    }
  }

  int status = 0;
  try {
    LaunchPlan launch = plan(request.agent, request.arguments, *url, live, resolution.executable, context.environ,
                             context.probe);
    if (failed) {
      const std::size_t line_end = launch.note.find('\n');
      const std::string rest = line_end == std::string::npos ? std::string() : launch.note.substr(line_end);
      launch.note = start_failure_note(start_error, resolution.command) + rest;
    }
    std::cerr << launch.note << '\n' << std::flush;
    status = run_child(launch.executable, launch.argv, launch.environment, session, context.watch);
  } catch (...) {
    stop_quietly(session);
    throw;
  }
  stop_quietly(session);
  return status;
}

}  // namespace pelmora_shell::launch
