#include "pelmora_shell/benchmark/signals.hpp"

#include <signal.h>

#include <csignal>
#include <cstdlib>

namespace pelmora_shell::benchmark {

namespace {

// The signal that asked to stop, 0 while none did: all a handler may set.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void ask_to_stop(int signal) { stop_signal = signal; }

}  // namespace

StopOnSignal::StopOnSignal() {
  stop_signal = 0;
  struct sigaction action {};
  action.sa_handler = ask_to_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous_[0]);
  sigaction(SIGTERM, &action, &previous_[1]);
}

StopOnSignal::~StopOnSignal() {
  sigaction(SIGINT, &previous_[0], nullptr);
  sigaction(SIGTERM, &previous_[1], nullptr);
}

bool StopOnSignal::asked() const { return stop_signal != 0; }

void StopOnSignal::end() const {
  const int signal = stop_signal;
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(128 + signal);
}

}  // namespace pelmora_shell::benchmark
