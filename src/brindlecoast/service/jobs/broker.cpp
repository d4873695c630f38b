#include <signal.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/service/jobs.hpp"

namespace brindlecoast::service::jobs {

namespace fs = std::filesystem;
using core::Json;
using core::JsonObject;

namespace {

// The file system's own error for `path`, in the form a caller reads.
[[noreturn]] void raise_for(const fs::filesystem_error& failure, const fs::path& path) {
  const int number = failure.code().value();
  throw OsError(number, failure.code().message(), path.string());
}

fs::path resolve_strictly(const fs::path& path) {
  try {
    return fs::canonical(path);
  } catch (const fs::filesystem_error& failure) {
    raise_for(failure, path);
  }
}

// True when `path` is `root` or below it, by whole components.
bool within_root(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string new_job_id() {
  std::string id;
  for (char c : core::uuid4()) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

}  // namespace

Broker::Broker(const std::string& root) : root_(resolve_strictly(fs::path(root))) {
  // A job whose reader went away must fail its write, not end the server.
  ::signal(SIGPIPE, SIG_IGN);
}

Broker::~Broker() = default;

double Broker::wait_seconds(double value) {
  // Written so that NaN, which compares false, fails too.
  if (!(value >= 0 && value <= kMaxWaitSeconds)) throw core::InvalidValue("wait_seconds must be between 0 and 50");
  return value;
}

std::shared_ptr<Job> Broker::find(const std::string& job_id) const {
  for (const auto& [id, job] : jobs_) {
    if (id == job_id) return job;
  }
  throw core::MissingKey("'" + job_id + "'");
}

fs::path Broker::working_directory(const std::string& cwd) const {
  const fs::path joined = cwd.empty() ? root_ : root_ / fs::path(cwd);
  const fs::path resolved = resolve_strictly(joined);
  std::error_code ignored;
  if (!within_root(resolved, root_) || !fs::is_directory(resolved, ignored)) {
    throw core::InvalidValue("cwd must be a directory under the configured root");
  }
  return resolved;
}

net::Task<Json> Broker::start(std::vector<std::string> argv, std::string cwd, double wait_seconds,
                              double timeout_seconds) {
  const double wait = Broker::wait_seconds(wait_seconds);
  bool good = !argv.empty();
  for (const std::string& arg : argv) {
    if (arg.empty() || arg.find('\0') != std::string::npos) good = false;
  }
  if (!good) throw core::InvalidValue("argv must be a nonempty list of argument strings");
  if (!(timeout_seconds > 0 && timeout_seconds <= kMaxTimeoutSeconds)) {
    throw core::InvalidValue("timeout_seconds must be between 0 and 3600");
  }
  const fs::path directory = working_directory(cwd);

  std::string id;
  std::shared_ptr<Job> job;
  {
    net::AsyncMutex::Guard guard = co_await starts_.lock();
    if (jobs_.size() >= kMaxRetained) throw core::InvalidValue("16 retained jobs maximum; release finished jobs first");
    // The spawn and the registration do not yield to the loop, so a start
    // that its caller withdraws has either no process yet or a registered job.
    std::unique_ptr<Process> process = Process::spawn(argv, directory);
    job = Job::start(co_await net::current_executor(), std::move(process), timeout_seconds);
    id = new_job_id();
    jobs_.emplace_back(id, job);
  }

  std::exception_ptr withdrawn;
  std::optional<Json> collected;
  try {
    collected.emplace(co_await job->collect(wait));
  } catch (...) {
    withdrawn = std::current_exception();
  }
  if (withdrawn) {
    // A withdrawn start leaves neither a process nor a retained job.
    co_await net::continue_after_cancellation();
    try {
      co_await net::shielded(job->close());
    } catch (...) {
      // The caller learns of the withdrawal; a close that could not stop
      // the group has still freed the job.
    }
    std::erase_if(jobs_, [&](const auto& entry) { return entry.first == id; });
    std::rethrow_exception(withdrawn);
  }
  co_return report(std::move(*collected), id);
}

net::Task<Json> Broker::wait(std::string job_id, double wait_seconds) {
  std::shared_ptr<Job> job = find(job_id);
  const double wait = Broker::wait_seconds(wait_seconds);
  co_return report(co_await job->collect(wait), job_id);
}

net::Task<Json> Broker::write(std::string job_id, std::string text, bool close_stdin) {
  std::shared_ptr<Job> job = find(job_id);
  if (job->process().returncode()) throw core::InvalidValue("Job has exited");
  if (text.size() > kMaxStdinWrite) throw core::InvalidValue("stdin write exceeds 64 KiB");
  co_await job->write_input(text, std::chrono::seconds(5));
  if (close_stdin) job->close_input();
  co_return Json::object({{"job_id", Json(job_id)},
                          {"bytes_written", Json(static_cast<std::int64_t>(text.size()))},
                          {"stdin_closed", Json(close_stdin)}});
}

net::Task<Json> Broker::cancel(std::string job_id) {
  std::shared_ptr<Job> job = find(job_id);
  co_await job->stop("cancelled");
  co_await job->finished();
  co_return report(co_await job->collect(0), job_id);
}

net::Task<Json> Broker::release(std::string job_id) {
  std::shared_ptr<Job> job = find(job_id);
  if (!job->done() || job->pending()) {
    throw core::InvalidValue("Drain output and wait for termination before releasing");
  }
  co_await job->close();
  std::erase_if(jobs_, [&](const auto& entry) { return entry.first == job_id; });
  co_return Json::object({{"released", Json(job_id)}});
}

net::Task<void> Broker::close() {
  // Every job at once, so that one slow end does not hold up the others.
  struct Closing {
    explicit Closing(net::Executor executor) : ended(std::move(executor)) {}
    net::Event ended;
    std::size_t left = 0;
    std::exception_ptr first;
    void end(std::exception_ptr error) {
      if (error && !first) first = error;
      --left;
      ended.notify();
    }
  };
  const net::Executor executor = co_await net::current_executor();
  auto state = std::make_shared<Closing>(executor);
  state->left = jobs_.size();
  for (auto& entry : jobs_) {
    std::shared_ptr<Job> job = entry.second;
    net::spawn(
        executor,
        [job, state]() -> net::Task<void> {
          std::exception_ptr error;
          try {
            co_await job->close();
          } catch (...) {
            error = std::current_exception();
          }
          state->end(error);
        },
        [state](std::exception_ptr error) { state->end(error); });
  }
  while (state->left > 0) co_await state->ended.wait();
  // Every job is closed (its spools freed) even when one refused to end, so
  // none stays in the map to be used after its close.
  jobs_.clear();
  if (state->first) std::rethrow_exception(state->first);
}

}  // namespace brindlecoast::service::jobs
