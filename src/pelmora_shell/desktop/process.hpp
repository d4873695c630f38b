#pragma once
// The desktop's child processes: started with posix_spawn, descriptors
// above 2 closed in the child, and waited for by their own process id only
// (never waitpid(-1), which would steal the exit of a child some other part
// of the program owns).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora_shell::desktop {

struct SpawnOptions {
  // Descriptors for the child's standard input, output and error; -1
  // inherits ours.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child starts with SIGINT ignored, so that a Ctrl-C meant for the
  // terminal's foreground program does not also end it.
  bool ignore_interrupt = false;
  // The child leads a new session, detached from our terminal and process
  // group (a background server that must outlive the command that started it).
  bool new_session = false;
  // The child's whole environment ("NAME=value"); nothing: ours.
  std::optional<std::vector<std::string>> environment;
};

// Starts argv[0] (a path, not looked up on PATH) with `argv`. Throws
// core::IoFailure ("<reason>: '<program>'") when the program cannot be
// started, and core::InvalidValue when an argument or environment entry
// holds a NUL character.
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// One started child, owned by whoever started it. Its exit is collected by
// its own process id; once collected the id is never signalled again, so a
// recycled id of a stranger is never hit. Safe to use from several threads.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Collects the exit of a child that has ended and not been collected yet;
  // a child still running is left running.
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  // True once the child has ended (its exit is collected here).
  bool exited();
  // Its exit status (128 + signal for a signalled child) once it has ended.
  std::optional<int> exit_status();
  // Waits until the child has ended or the steady-clock deadline has passed;
  // true when it has ended.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  // Waits without a limit.
  void wait();
  // Sends `signal` unless the child has already ended; false when it has.
  bool signal(int signal);

 private:
  bool reap(bool block);  // requires mutex_
  const pid_t pid_;
  std::mutex mutex_;
  std::optional<int> status_;
};

// The first executable regular file named `name` in the folders of PATH
// (empty entries skipped: they would name the working folder); nothing when
// there is none or `name` is empty or holds a "/".
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace pelmora_shell::desktop
