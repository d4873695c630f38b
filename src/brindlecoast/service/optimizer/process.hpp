#pragma once
// Bounded warm process execution for the trusted optimizer on POSIX servers.
// Workers that exceed their deadline are killed and replaced off the request
// path. This is resource isolation, not a sandbox for untrusted extension
// code.
//
// ProcessOptimizer runs the router's optimize inside a small pool of warm
// worker processes (worker.hpp): each call gets a hard deadline and each
// worker an address-space budget, so a text whose optimization runs too long
// or exhausts memory costs one worker, never the server. A call never queues:
// with no idle worker it answers "worker_busy" at once.
//
// Children start in a session of their own, with standard error on the null
// device, default signal dispositions and no descriptor of ours beyond their
// two pipes. A write into the pipe of a dead worker is an error of that
// worker, never a SIGPIPE for the server.
//
// Locks: `lock` guards the counters, the process set, the idle queue and
// `closed`; `reap_lock` lets one reap run at a time; always reap_lock before
// lock. Neither is held during an exchange, a kill or a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/router.hpp"
#include "brindlecoast/service/optimizer/worker.hpp"

namespace brindlecoast::service::optimizer::process {

inline constexpr std::size_t MAX_FRAME = worker::MAX_FRAME;
inline constexpr std::size_t READ_CHUNK = 65536;
inline constexpr std::chrono::seconds REAP_WAIT{5};

using Clock = std::chrono::steady_clock;

// A deadline that passed ("optimizer deadline") or a wait that ran out. An
// operating-system failure like the others of IoFailure, but told apart
// first wherever it is handled.
class Timeout : public core::IoFailure {
 public:
  using core::IoFailure::IoFailure;
};

// The worker's output ended ("optimizer exited").
class EndOfStream : public core::Error {
 public:
  using core::Error::Error;
};

// One worker child with the pool's ends of its two pipes. The descriptors
// close when the last holder lets go of the object, so a thread still inside
// an exchange never meets a descriptor number that was closed and reused.
class WorkerProcess {
 public:
  // Starts `command` (argv[0] is the executable path; no search of PATH)
  // with its standard input and output on pipes, its standard error on
  // /dev/null, in a new session. Throws IoFailure when it cannot start; then
  // nothing is left behind.
  static std::shared_ptr<WorkerProcess> start(const std::vector<std::string>& command);

  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  int input() const noexcept { return input_; }    // the child's standard input (we write)
  int output() const noexcept { return output_; }  // the child's standard output (we read)

  // Switches the pool's ends to non-blocking mode (IoFailure on failure).
  void set_nonblocking();
  // SIGKILL unless already collected. Safe at any time: the signal goes
  // through a process descriptor, never to a recycled process id.
  void kill() noexcept;
  // Collects the exit, waiting at most `wait`; Timeout when it runs out. A
  // child that something else already collected counts as collected.
  void wait(std::chrono::milliseconds wait);
  bool collected() const noexcept { return collected_; }

 private:
  WorkerProcess() = default;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::atomic<bool> collected_{false};
};

// Sends `data` and reads one reply frame before `deadline` (empty `data`:
// only waits for a frame). Throws Timeout "optimizer deadline", EndOfStream
// "optimizer exited", InvalidValue "optimizer response too large" / "invalid
// optimizer framing" / the reader's refusal, IoFailure for a failed read or
// write (a broken pipe included).
core::Json exchange(WorkerProcess& process, std::string_view data, Clock::time_point deadline);

// The pool's construction options; `workers` is the constructor's first
// argument.
struct ProcessOptions {
  // The worker command line; absent or empty: the default command.
  std::optional<std::vector<std::string>> command;
  // Seconds a new worker has to send its ready frame.
  double startup_timeout = 15.0;
  // Native accelerator for the default command (only when no command given).
  std::string native_library;
  std::string native_sha256;
  // Address-space budget of the default command's workers, in MiB.
  core::Json memory_mb = core::Json(worker::DEFAULT_MEMORY_MB);
  // The executable of the default command: empty means this process's own
  // executable, which must carry the --optimizer-worker switch.
  std::string executable;
};

class ProcessOptimizer {
 public:
  // Throws InvalidValue "Invalid optimizer worker count" unless `workers` is
  // an integer (not a boolean) from 1 to 8, then "Invalid worker memory
  // budget" unless memory_mb is one from 256 to 8192. Starts nothing.
  explicit ProcessOptimizer(const core::Json& workers = core::Json(1), ProcessOptions options = {});
  // Closes the pool and waits a bounded time for its replacement threads.
  ~ProcessOptimizer();
  ProcessOptimizer(const ProcessOptimizer&) = delete;
  ProcessOptimizer& operator=(const ProcessOptimizer&) = delete;

  // Spawns the workers one after the other, each ready before the next.
  // On any failure closes the pool and lets the failure propagate.
  void start();

  // The router's optimize in an idle worker, under a hard deadline of
  // budget_ms. Pool outcomes come back as the input text with no kind and a
  // record with `deadline` "hard" and `reason` "worker_busy", "size_limit",
  // "hard_deadline_exceeded" or "worker_failed". Throws what the router
  // would throw in process for a fidelity it refuses or a text it cannot
  // measure, without touching a worker.
  router::Result optimize(std::string_view text, const router::Options& options = {});

  // Counters (completed, deadlines, busy, crashes, replacements), then
  // `workers` (started and not yet reaped) and `ready` (idle).
  core::JsonObject snapshot() const;

  // Stops the pool for good; idempotent.
  void close();

  std::int64_t workers() const noexcept;
  const std::vector<std::string>& command() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brindlecoast::service::optimizer::process
