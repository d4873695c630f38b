#include "pelmora_shell/benchmark/signals.hpp"

#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <initializer_list>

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
  for (int signal : {SIGINT, SIGTERM}) sigaction(signal, &action, nullptr);
}

StopOnSignal::~StopOnSignal() {
  for (int signal : {SIGINT, SIGTERM}) std::signal(signal, SIG_DFL);
}

bool StopOnSignal::asked() const { return stop_signal != 0; }

void StopOnSignal::end() const {
  const int signal = stop_signal;
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(128 + signal);
}

}  // namespace pelmora_shell::benchmark
