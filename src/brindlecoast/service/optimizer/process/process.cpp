#include "brindlecoast/service/optimizer/process.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace brindlecoast::service::optimizer::process {

using core::InvalidValue;
using core::IoFailure;
using core::Json;
using core::JsonObject;

namespace {

using Worker = std::shared_ptr<WorkerProcess>;

// Replacement retries wait this long after a failed spawn, doubling up to
// the cap, so a worker that cannot start is retried for as long as the pool
// is open without spinning.
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLongestRetry{5000};
// How long the destructor waits for replacement threads after closing.
constexpr std::chrono::seconds kThreadDrain{15};

// A point `seconds` after `from`: no time for a budget that is not positive
// (NaN included), never for one beyond any real wait.
Clock::time_point after(Clock::time_point from, double seconds) {
  if (!(seconds > 0)) return from;
  if (seconds > 1e9) return Clock::time_point::max();
  return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double milliseconds_since(Clock::time_point started) {
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

JsonObject pool_record(std::string_view reason) {
  JsonObject record;
  record.set("deadline", Json("hard"));
  record.set("reason", Json(reason));
  record.set("billed_savings", Json());
  return record;
}

std::string own_executable() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) throw IoFailure(std::string("cannot find this program's executable: ") + std::strerror(errno));
  return std::string(path, static_cast<std::size_t>(n));
}

constexpr std::string_view kCounters[] = {"completed", "deadlines", "busy", "crashes", "replacements"};

}  // namespace

struct ProcessOptimizer::State : std::enable_shared_from_this<State> {
  std::int64_t workers = 1;
  std::vector<std::string> command;
  double startup_timeout = 15.0;

  mutable std::mutex lock;
  std::mutex reap_lock;
  std::condition_variable changed;  // closing, and replacement threads ending
  std::deque<Worker> available;
  std::set<Worker> processes;
  bool closed = false;
  JsonObject stats;
  std::size_t replacing = 0;  // replacement threads not yet ended

  void count(std::string_view key) {
    std::lock_guard guard(lock);
    Json& counter = stats[key];
    counter = Json(counter.as_int() + 1);
  }

  bool is_closed() {
    std::lock_guard guard(lock);
    return closed;
  }

  void reap(const Worker& process) {
    std::lock_guard reaping(reap_lock);
    process->kill();
    process->wait(REAP_WAIT);
    // The pipes close when the last holder lets go (see WorkerProcess).
    std::lock_guard guard(lock);
    processes.erase(process);
  }

  // A ready worker in the idle queue, or null when the pool is closed.
  Worker spawn() {
    if (is_closed()) return nullptr;
    Worker process = WorkerProcess::start(command);
    bool closed_now = false;
    {
      std::lock_guard guard(lock);
      processes.insert(process);
      closed_now = closed;
    }
    if (closed_now) {
      reap(process);
      return nullptr;
    }
    process->set_nonblocking();
    try {
      const Json ready = exchange(*process, {}, after(Clock::now(), startup_timeout));
      const Json* flag = ready.is_object() && ready.size() == 1 ? ready.find("ready") : nullptr;
      if (!flag || !flag->is_bool() || !flag->as_bool()) throw InvalidValue("optimizer did not become ready");
      std::lock_guard guard(lock);
      if (closed) throw core::RuntimeFailure("optimizer closed");
      available.push_back(process);
      return process;
    } catch (...) {
      try {
        reap(process);
      } catch (const IoFailure&) {
        // The start-up failure is the one worth reporting.
      }
      throw;
    }
  }

  // Reaps a failed worker and starts its successor. A spawn that fails is
  // counted and retried with a growing pause until one comes up or the pool
  // closes, so the pool does not silently stay short of workers (or empty).
  void replace(const Worker& process, bool retry) {
    try {
      reap(process);
    } catch (const core::Error&) {
      return;
    }
    std::chrono::milliseconds pause = kFirstRetry;
    for (;;) {
      try {
        if (spawn()) count("replacements");
        return;
      } catch (const std::exception&) {
        // After close, a spawn cut short by close's reap is no crash.
        if (is_closed()) return;
        count("crashes");
      }
      if (!retry) return;
      std::unique_lock guard(lock);
      if (changed.wait_for(guard, pause, [&] { return closed; })) return;
      pause = std::min(pause * 2, kLongestRetry);
    }
  }

  // Kills a worker that failed and hands it to a replacement thread that
  // never keeps the program alive. The thread holds the state, so the pool
  // object may go away first.
  void discard(const Worker& process) {
    process->kill();
    {
      std::lock_guard guard(lock);
      ++replacing;
    }
    const auto finished = [self = shared_from_this()] {
      std::lock_guard guard(self->lock);
      --self->replacing;
      self->changed.notify_all();
    };
    try {
      std::thread([self = shared_from_this(), process, finished] {
        try {
          self->replace(process, true);
        } catch (...) {
          // Nothing may escape a detached thread; the counters tell.
        }
        finished();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: replace once on this thread instead.
      try {
        replace(process, false);
      } catch (...) {
      }
      finished();
    }
  }

  void close() {
    std::vector<Worker> copy;
    {
      std::lock_guard guard(lock);
      closed = true;
      copy.assign(processes.begin(), processes.end());
    }
    changed.notify_all();
    for (const Worker& process : copy) {
      try {
        reap(process);
      } catch (const IoFailure&) {
      } catch (const InvalidValue&) {
      }
    }
    std::lock_guard guard(lock);
    available.clear();
  }
};

ProcessOptimizer::ProcessOptimizer(const Json& workers, ProcessOptions options) : state_(std::make_shared<State>()) {
  const auto whole_in = [](const Json& v, std::int64_t low, std::int64_t high) {
    return v.is_int64() && v.as_int() >= low && v.as_int() <= high;
  };
  if (!whole_in(workers, 1, 8)) throw InvalidValue("Invalid optimizer worker count");
  if (!whole_in(options.memory_mb, worker::MIN_MEMORY_MB, worker::MAX_MEMORY_MB)) {
    throw InvalidValue("Invalid worker memory budget");
  }
  State& state = *state_;
  state.workers = workers.as_int();
  state.startup_timeout = options.startup_timeout;
  if (options.command && !options.command->empty()) {
    state.command = std::move(*options.command);
  } else {
    state.command = {options.executable.empty() ? own_executable() : options.executable, "--optimizer-worker",
                     "--memory-mb", std::to_string(options.memory_mb.as_int())};
    if (!options.command && !options.native_library.empty()) {
      state.command.insert(state.command.end(), {"--native-library", options.native_library, "--native-sha256",
                                                 options.native_sha256});
    }
  }
  for (std::string_view name : kCounters) state.stats.set(std::string(name), Json(0));
}

ProcessOptimizer::~ProcessOptimizer() {
  try {
    close();
  } catch (...) {
  }
  std::unique_lock guard(state_->lock);
  state_->changed.wait_for(guard, kThreadDrain, [&] { return state_->replacing == 0; });
}

void ProcessOptimizer::start() {
  try {
    for (std::int64_t i = 0; i < state_->workers; ++i) state_->spawn();
  } catch (...) {
    close();
    throw;
  }
}

router::Result ProcessOptimizer::optimize(std::string_view text, const router::Options& options) {
  // What the worker would refuse is answered here, the way the router answers
  // it in process, so that no input can make the pool kill a healthy worker.
  router::validate(text, options);
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = after(started, options.budget_ms / 1000.0);
  JsonObject decision = pool_record("worker_busy");
  if (text.size() > worker::INPUT_LIMIT) {
    decision.set("reason", Json("size_limit"));
    return {std::string(text), std::nullopt, std::move(decision)};
  }

  State& state = *state_;
  Worker process;
  {
    std::lock_guard guard(state.lock);
    if (!state.available.empty()) {
      process = std::move(state.available.front());
      state.available.pop_front();
    }
  }
  if (!process) {
    state.count("busy");
    return {std::string(text), std::nullopt, std::move(decision)};
  }

  bool healthy = false;
  // Whatever happens below: a healthy worker goes back to the idle queue
  // (unless the pool closed), any other is killed now and replaced off this
  // thread.
  struct HandBack {
    State& state;
    const Worker& process;
    const bool& healthy;
    ~HandBack() {
      if (healthy) {
        std::lock_guard guard(state.lock);
        if (!state.closed) state.available.push_back(process);
      } else {
        state.discard(process);
      }
    }
  } hand_back{state, process, healthy};

  try {
    JsonObject request;
    request.set("text", Json(std::string(text)));
    request.set("options", Json(router::options_to_json(options)));
    const std::string frame = worker::frame(Json(std::move(request)));
    if (frame.size() > MAX_FRAME) {
      healthy = true;
      decision.set("reason", Json("size_limit"));
      return {std::string(text), std::nullopt, std::move(decision)};
    }
    Json reply = exchange(*process, frame, deadline);
    if (Clock::now() > deadline) throw Timeout("optimizer deadline");
    Json* packed = reply.is_object() ? reply.find("packed") : nullptr;
    if (!packed || !packed->is_string()) throw InvalidValue("invalid optimizer result");
    const Json* kind = reply.find("kind");
    if (kind && !kind->is_null() && !kind->is_string()) throw InvalidValue("invalid optimizer encoding");
    healthy = true;
    state.count("completed");
    JsonObject record = reply.at("decision").as_object();
    record.set("deadline", Json("hard"));
    record.set("optimizer_ms", Json(milliseconds_since(started)));
    std::optional<std::string> chosen;
    if (kind && kind->is_string()) chosen = kind->as_string();
    return {std::move(packed->as_string()), std::move(chosen), std::move(record)};
  } catch (const Timeout&) {
    state.count("deadlines");
    decision.set("reason", Json("hard_deadline_exceeded"));
  } catch (const IoFailure&) {
    state.count("crashes");
    decision.set("reason", Json("worker_failed"));
  } catch (const EndOfStream&) {
    state.count("crashes");
    decision.set("reason", Json("worker_failed"));
  } catch (const core::Rejected&) {  // a reply that is not one
    state.count("crashes");
    decision.set("reason", Json("worker_failed"));
  } catch (const core::MissingKey&) {
    state.count("crashes");
    decision.set("reason", Json("worker_failed"));
  }
  decision.set("optimizer_ms", Json(milliseconds_since(started)));
  return {std::string(text), std::nullopt, std::move(decision)};
}

JsonObject ProcessOptimizer::snapshot() const {
  std::lock_guard guard(state_->lock);
  JsonObject out = state_->stats;
  out.set("workers", Json(static_cast<std::int64_t>(state_->processes.size())));
  out.set("ready", Json(static_cast<std::int64_t>(state_->available.size())));
  return out;
}

void ProcessOptimizer::close() { state_->close(); }

std::int64_t ProcessOptimizer::workers() const noexcept { return state_->workers; }

const std::vector<std::string>& ProcessOptimizer::command() const noexcept { return state_->command; }

}  // namespace brindlecoast::service::optimizer::process
