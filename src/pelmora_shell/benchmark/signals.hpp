#pragma once
// Stopping a replay on Ctrl-C or a termination request: while the object
// lives, SIGINT and SIGTERM only set a flag, which the replay reads between
// requests; its owner then removes the replay's store (sealed copies of the
// sessions' prompts and code) and anything half written, and ends the
// process as the signal would have ended it. When the object goes, each
// signal is handled as it was before.

#include <signal.h>

namespace pelmora_shell::benchmark {

class StopOnSignal {
 public:
  StopOnSignal();
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  // A signal asked to stop.
  bool asked() const;
  // Ends the process by the signal that asked, with its default action.
  [[noreturn]] void end() const;

 private:
  struct sigaction previous_[2] {};  // SIGINT's and SIGTERM's
};

}  // namespace pelmora_shell::benchmark
