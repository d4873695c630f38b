#pragma once
// Quiet jobs: an agent's local commands run as background jobs whose waits
// stay inside the tool, so that waiting for a build or a test run costs no
// model request.
//
// A Job owns one child process, started as the leader of a session of its
// own. Its two output streams are copied as they arrive into anonymous
// temporary files (O_TMPFILE, pread/pwrite at per-stream offsets), and handed
// out in slices of at most 64 KiB per stream, each byte exactly once, to
// waits of up to a given number of seconds. The child's exit is seen through
// a pidfd on the loop (the process never installs a SIGCHLD reaper); a time-
// out, the 64 MiB output cap or a stop kill the whole process group with
// SIGKILL. A reader that fails (a spool write, a refused kill at the cap)
// records "spool_error", tries to stop the group and closes its pipe, so the
// job still becomes done once the child is reaped and close() completes.
//
// The Broker is the rule at the edge: which commands, folders, waits,
// time-outs and writes it accepts, at most 16 retained jobs, the job ids.
// Everything runs on one event loop; there are no threads.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/semaphore.hpp"
#include "brindlecoast/net/task.hpp"

namespace brindlecoast::service::jobs {

inline constexpr std::size_t kReadChunk = 65536;
inline constexpr std::size_t kSlice = 65536;
inline constexpr std::uint64_t kOutputCap = 67108864;
inline constexpr std::size_t kMaxRetained = 16;
inline constexpr std::size_t kMaxStdinWrite = 65536;
inline constexpr double kMaxWaitSeconds = 50;
inline constexpr double kMaxTimeoutSeconds = 3600;

// An operating-system failure, with the message in the form
// "[Errno N] TEXT: 'path'" and the error number kept.
class OsError : public core::IoFailure {
 public:
  OsError(int number, const std::string& message);
  OsError(int number, std::string_view what, const std::string& subject);
  int number() const noexcept { return number_; }

 private:
  int number_;
};

// A process group that we may not signal and that did not end by itself.
class PermissionDenied : public core::Error {
 public:
  explicit PermissionDenied(const std::string& message) : core::Error(message, "permission_denied") {}
};

// A standard-input write that did not drain in time.
class TimedOut : public core::Error {
 public:
  explicit TimedOut(const std::string& message) : core::Error(message, "timed_out") {}
};

// A started child process: the leader of a new session, with a pipe for
// each standard stream and a pidfd. Never reaped by anyone but reap().
class Process {
 public:
  // Starts `argv` (a bare program name is looked up on PATH; one with a "/"
  // is taken relative to `cwd`) in `cwd`, with this process's environment,
  // descriptors above 2 closed and the signals we ignore back at their
  // defaults. Throws OsError.
  static std::unique_ptr<Process> spawn(const std::vector<std::string>& argv, const std::filesystem::path& cwd);
  // Kills the group of a child that was never reaped.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // Null until reaped; then the exit status, or minus the signal's number.
  std::optional<int> returncode() const noexcept { return returncode_; }
  // Reaps the child if it has exited; true once reaped.
  bool reap();

  int pidfd() const noexcept { return pidfd_.get(); }
  int output(std::size_t stream) const noexcept { return outputs_[stream].get(); }
  void close_output(std::size_t stream) noexcept { outputs_[stream] = core::Descriptor(); }
  int input() const noexcept { return input_.get(); }
  void close_input() noexcept { input_ = core::Descriptor(); }

 private:
  Process() = default;
  pid_t pid_ = -1;
  std::optional<int> returncode_;
  core::Descriptor pidfd_;
  core::Descriptor input_;
  std::array<core::Descriptor, 2> outputs_;
};

class Job : public std::enable_shared_from_this<Job> {
 public:
  static constexpr std::array<std::string_view, 2> kStreams{"stdout", "stderr"};

  // Makes both spools (failing with OsError before any task starts), then
  // starts the two readers, the monitor and the deadline. Must be called on
  // the loop of `executor`.
  static std::shared_ptr<Job> start(net::Executor executor, std::unique_ptr<Process> process, double timeout);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Kills the process group unless the job is over or a kill was already
  // sent; records `reason` when none is recorded yet. Throws
  // PermissionDenied when the kill is refused and the job does not finish
  // within 0.2 s.
  net::Task<void> stop(std::string reason);
  // Waits up to `seconds` for output or the end, then hands out the next
  // slice of each stream: the collect result object.
  net::Task<core::Json> collect(double seconds);
  // Stops a running job, waits for its end, cancels the deadline and frees
  // the spools. Always frees them; a refused kill is rethrown afterwards.
  net::Task<void> close();
  // Until the monitor has ended (the child reaped, both streams spooled);
  // rethrows a failure of the monitor.
  net::Task<void> finished();

  // Writes `bytes` to the child's standard input, waiting at most `limit`
  // for them to drain into the pipe (then TimedOut). A closed input fails
  // with "Broken pipe".
  net::Task<void> write_input(std::string_view bytes, std::chrono::milliseconds limit);
  void close_input() noexcept { process_->close_input(); }

  Process& process() noexcept { return *process_; }
  bool done() const noexcept { return done_; }
  // True when a stream has bytes spooled that were not handed out.
  bool pending() const noexcept;
  const std::optional<std::string>& reason() const noexcept { return reason_; }
  std::uint64_t size(std::size_t stream) const noexcept { return sizes_[stream]; }
  std::uint64_t position(std::size_t stream) const noexcept { return positions_[stream]; }

 private:
  struct TaskSlot;
  Job(net::Executor executor, std::unique_ptr<Process> process);

  void launch(TaskSlot& slot, net::Task<void> (Job::*body)(std::size_t), std::size_t argument);
  net::Task<void> pump(std::size_t stream);
  net::Task<void> read_stream(std::size_t stream);
  net::Task<void> finish(std::size_t);
  net::Task<void> expire(std::size_t);
  net::Task<void> until_changed();
  net::Task<void> until_ended(const TaskSlot& slot);
  net::Task<void> until_reaped_or_finished();
  void set_changed() noexcept;
  void spool_write(std::size_t stream, const char* data, std::size_t size);
  bool kill_group(int& error) noexcept;

  net::Executor executor_;
  std::unique_ptr<Process> process_;
  double started_;
  double timeout_ = 0;
  std::optional<std::string> reason_;
  bool stop_sent_ = false;
  std::array<core::Descriptor, 2> files_;
  std::array<std::uint64_t, 2> positions_{0, 0};
  std::array<std::uint64_t, 2> sizes_{0, 0};
  bool changed_ = false;
  net::Event changed_event_;
  net::AsyncMutex lock_;
  bool done_ = false;
  std::unique_ptr<TaskSlot> readers_[2];
  std::unique_ptr<TaskSlot> monitor_;
  std::unique_ptr<TaskSlot> deadline_;
  net::Event tasks_event_;  // a task ended, or the child was reaped
  bool closed_ = false;
};

class Broker {
 public:
  // Resolves `root` strictly (OsError when it does not exist).
  explicit Broker(const std::string& root);
  ~Broker();

  // `value` when 0 <= value <= 50, else InvalidValue.
  static double wait_seconds(double value);

  const std::filesystem::path& root() const noexcept { return root_; }
  std::size_t size() const noexcept { return jobs_.size(); }

  // Each returns the result object; failures as described in jobs.hpp's
  // callers: InvalidValue for a refusal, MissingKey "'id'" for an unknown
  // id, OsError for the file system and the spawn.
  net::Task<core::Json> start(std::vector<std::string> argv, std::string cwd = ".", double wait_seconds = 50,
                              double timeout_seconds = 600);
  net::Task<core::Json> wait(std::string job_id, double wait_seconds = 50);
  net::Task<core::Json> write(std::string job_id, std::string text, bool close_stdin = false);
  net::Task<core::Json> cancel(std::string job_id);
  net::Task<core::Json> release(std::string job_id);
  net::Task<void> close();

 private:
  std::shared_ptr<Job> find(const std::string& job_id) const;
  std::filesystem::path working_directory(const std::string& cwd) const;

  std::filesystem::path root_;
  // In start order; ids are random, so the order is kept beside the map.
  std::vector<std::pair<std::string, std::shared_ptr<Job>>> jobs_;
  net::AsyncMutex starts_;
};

// The job report: the collect result followed by "job_id".
core::Json report(core::Json collected, const std::string& job_id);

}  // namespace brindlecoast::service::jobs
