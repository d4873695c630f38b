#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/net/readiness.hpp"
#include "brindlecoast/service/jobs.hpp"

namespace brindlecoast::service::jobs {

using core::Json;
using core::JsonObject;

namespace {

double monotonic() { return core::system_clock().monotonic(); }

net::Duration seconds_of(double seconds) {
  return std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(seconds));
}

// An anonymous spool in the default temporary folder: it has no name, so it
// goes when it is closed or when the server ends.
core::Descriptor make_spool() {
  const char* folder = std::getenv("TMPDIR");
  std::string directory = folder != nullptr && *folder != '\0' ? folder : "/tmp";
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // A file system without O_TMPFILE: a named file, unlinked at once.
    std::string name = directory + "/pelmora-job-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) throw OsError(errno, std::strerror(errno), directory);
  return core::Descriptor(fd);
}

}  // namespace

// One background task of the job: it can be cancelled, and whoever needs
// its end waits for `finished` through the job's task event.
struct Job::TaskSlot {
  net::CancelSource source;
  bool finished = false;
  std::exception_ptr error;
};

Job::Job(net::Executor executor, std::unique_ptr<Process> process)
    : executor_(executor),
      process_(std::move(process)),
      started_(monotonic()),
      changed_event_(executor),
      tasks_event_(executor) {}

Job::~Job() = default;

std::shared_ptr<Job> Job::start(net::Executor executor, std::unique_ptr<Process> process, double timeout) {
  std::shared_ptr<Job> job(new Job(executor, std::move(process)));
  job->timeout_ = timeout;
  job->files_[0] = make_spool();
  job->files_[1] = make_spool();
  for (auto& reader : job->readers_) reader = std::make_unique<TaskSlot>();
  job->monitor_ = std::make_unique<TaskSlot>();
  job->deadline_ = std::make_unique<TaskSlot>();
  job->launch(*job->readers_[0], &Job::pump, 0);
  job->launch(*job->readers_[1], &Job::pump, 1);
  job->launch(*job->monitor_, &Job::finish, 0);
  job->launch(*job->deadline_, &Job::expire, 0);
  return job;
}

void Job::launch(TaskSlot& slot, net::Task<void> (Job::*body)(std::size_t), std::size_t argument) {
  auto self = shared_from_this();
  TaskSlot* task = &slot;
  auto ended = [self, task](std::exception_ptr error) {
    if (task->finished) return;
    task->error = error;
    task->finished = true;
    self->tasks_event_.notify();
  };
  net::spawn(
      executor_,
      [self, task, body, argument, ended]() -> net::Task<void> {
        std::exception_ptr error;
        try {
          co_await task->source.run(((*self).*body)(argument));
        } catch (...) {
          error = std::current_exception();
        }
        ended(error);
      },
      ended);
}

void Job::set_changed() noexcept {
  changed_ = true;
  changed_event_.notify();
}

bool Job::pending() const noexcept { return sizes_[0] > positions_[0] || sizes_[1] > positions_[1]; }

void Job::spool_write(std::size_t stream, const char* data, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::pwrite(files_[stream].get(), data + written, size - written,
                               static_cast<off_t>(sizes_[stream] + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      // What was written of this chunk counts: it is in the spool.
      sizes_[stream] += written;
      throw OsError(error, std::strerror(error), std::string(kStreams[stream]) + " spool");
    }
    written += static_cast<std::size_t>(n);
  }
  sizes_[stream] += size;
}

net::Task<void> Job::read_stream(std::size_t stream) {
  net::Readiness ready(executor_, process_->output(stream));
  std::string buffer(kReadChunk, '\0');
  while (true) {
    const ssize_t n = ::read(process_->output(stream), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        co_await ready.readable();
        continue;
      }
      throw OsError(errno, std::strerror(errno), std::string(kStreams[stream]));
    }
    if (n == 0) co_return;
    spool_write(stream, buffer.data(), static_cast<std::size_t>(n));
    set_changed();
    // Past the cap the reader goes on to the end of file: the kill closes
    // the pipe soon, and what was in flight is kept and can be collected.
    if (sizes_[0] + sizes_[1] > kOutputCap) co_await stop("output_limit");
  }
}

net::Task<void> Job::pump(std::size_t stream) {
  std::exception_ptr failure;
  try {
    co_await read_stream(stream);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (net::is_cancellation(failure)) std::rethrow_exception(failure);
  // A reader that cannot go on must not leave a job that never ends: the
  // job says why, the group is asked to stop, and the pipe is closed so the
  // child cannot block on it; the job is then done once the child is reaped.
  if (!reason_) reason_ = "spool_error";
  int error = 0;
  if (!done_ && !stop_sent_ && kill_group(error)) stop_sent_ = true;
  process_->close_output(stream);
  set_changed();
}

net::Task<void> Job::finish(std::size_t) {
  {
    net::Readiness exited(executor_, process_->pidfd());
    while (!process_->reap()) co_await exited.readable();
  }
  tasks_event_.notify();
  while (!readers_[0]->finished || !readers_[1]->finished) co_await tasks_event_.wait();
  for (const auto& reader : readers_) {
    if (reader->error) std::rethrow_exception(reader->error);
  }
  done_ = true;
  set_changed();
}

net::Task<void> Job::expire(std::size_t) {
  co_await net::sleep_for(seconds_of(timeout_));
  if (!done_) co_await stop("deadline");
}

bool Job::kill_group(int& error) noexcept {
  if (::kill(-process_->pid(), SIGKILL) == 0) return true;
  error = errno;
  // A group that is gone needs no kill.
  return error == ESRCH;
}

net::Task<void> Job::until_ended(const TaskSlot& slot) {
  while (!slot.finished) co_await tasks_event_.wait();
}

net::Task<void> Job::stop(std::string reason) {
  if (process_->returncode() && readers_[0]->finished && readers_[1]->finished) co_return;
  if (done_ || stop_sent_) co_return;
  if (!reason_) reason_ = std::move(reason);
  int error = 0;
  if (kill_group(error)) {
    stop_sent_ = true;
    co_return;
  }
  if (error == EPERM) {
    if (co_await net::within(std::chrono::milliseconds(200), until_ended(*monitor_))) co_return;
    throw PermissionDenied("Cannot terminate the job process group");
  }
  throw OsError(error, std::strerror(error), "killpg");
}

net::Task<void> Job::until_changed() {
  while (!changed_) co_await changed_event_.wait();
}

net::Task<Json> Job::collect(double seconds) {
  net::AsyncMutex::Guard guard = co_await lock_.lock();
  const double end = monotonic() + seconds;
  while (!done_ && !pending()) {
    changed_ = false;
    const double left = end - monotonic();
    if (left <= 0) break;
    if (!co_await net::within(seconds_of(left), until_changed())) break;
  }
  JsonObject result;
  bool more = false;
  for (std::size_t stream = 0; stream < 2; ++stream) {
    const std::uint64_t n = std::min<std::uint64_t>(kSlice, sizes_[stream] - positions_[stream]);
    std::string bytes(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(files_[stream].get(), bytes.data() + got, n - got,
                                static_cast<off_t>(positions_[stream] + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw OsError(errno, std::strerror(errno), std::string(kStreams[stream]) + " spool");
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    positions_[stream] += got;
    const std::string name(kStreams[stream]);
    if (std::optional<std::string> text = core::text::decode_utf8(bytes)) {
      result.set(name, Json(std::move(*text)));
    } else {
      result.set(name, Json());
      result.set(name + "_base64", Json(core::base64_encode(bytes)));
    }
    if (sizes_[stream] > positions_[stream]) more = true;
  }
  result.set("state", Json(done_ ? (reason_ ? *reason_ : std::string("exited")) : std::string("running")));
  const std::optional<int> code = process_->returncode();
  result.set("exit_code", done_ && code ? Json(static_cast<std::int64_t>(*code)) : Json());
  result.set("more_output", Json(more));
  result.set("elapsed_seconds", Json(std::round((monotonic() - started_) * 1000.0) / 1000.0));
  co_return Json(std::move(result));
}

net::Task<void> Job::finished() {
  co_await until_ended(*monitor_);
  if (monitor_->error) std::rethrow_exception(monitor_->error);
}

net::Task<void> Job::until_reaped_or_finished() {
  while (!monitor_->finished && !process_->returncode()) co_await tasks_event_.wait();
}

net::Task<void> Job::close() {
  if (closed_) co_return;
  std::exception_ptr refused;
  try {
    co_await stop("server_shutdown");
  } catch (...) {
    refused = std::current_exception();
  }
  if (refused) {
    // The group may not be signalled: stop reading and watching, so the
    // spools can go; the child is left to whoever may end it.
    for (const auto& reader : readers_) reader->source.cancel();
    monitor_->source.cancel();
  } else {
    co_await until_reaped_or_finished();
    // The child is gone; a descendant that left its group may still hold a
    // pipe open. It gets a moment to let go, then its pipe is dropped, so
    // that closing never hangs on a process we cannot reach.
    if (!monitor_->finished && !co_await net::within(std::chrono::seconds(1), until_ended(*monitor_))) {
      for (const auto& reader : readers_) reader->source.cancel();
    }
  }
  co_await until_ended(*monitor_);
  for (const auto& reader : readers_) co_await until_ended(*reader);
  deadline_->source.cancel();
  co_await until_ended(*deadline_);
  files_[0] = core::Descriptor();
  files_[1] = core::Descriptor();
  closed_ = true;
  if (refused) std::rethrow_exception(refused);
}

net::Task<void> Job::write_input(std::string_view bytes, std::chrono::milliseconds limit) {
  // Nothing to write is no write: closing an input twice is not refused.
  if (bytes.empty()) co_return;
  if (process_->input() < 0) throw OsError(EPIPE, std::strerror(EPIPE), "");
  std::size_t written = 0;
  auto drain = [&]() -> net::Task<void> {
    net::Readiness ready(executor_, process_->input());
    while (written < bytes.size()) {
      const ssize_t n = ::write(process_->input(), bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        co_await ready.writable();
        continue;
      }
      if (n < 0) throw OsError(errno, std::strerror(errno), "");
      written += static_cast<std::size_t>(n);
    }
  };
  if (!co_await net::within(limit, drain())) {
    throw TimedOut("stdin write did not drain within " + std::to_string(limit.count() / 1000) + " seconds");
  }
}

Json report(Json collected, const std::string& job_id) {
  collected.as_object().set("job_id", Json(job_id));
  return collected;
}

}  // namespace brindlecoast::service::jobs
