// Usage meters go to the account service a batch at a time, oldest first.
// The watermark in `meter.state` moves only past a batch the service took
// (or refused for good), and a batch that failed is cut at the same place
// and sent again with the same ids, which the service books once. Reports
// of all processes on one state folder take turns through an exclusive
// `flock` on `meter.lock`: two of them never build one window's delta from
// the same watermark with different bounds, which the service would sum.

#include "pelmora_shell/supervisor/reporting.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/account.hpp"
#include "pelmora_shell/clients.hpp"
#include "pelmora_shell/supervisor.hpp"
#include "pelmora_shell/supervisor/meters.hpp"

namespace pelmora_shell::supervisor {
namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

constexpr std::size_t kStateFileLimit = 1 << 16;

[[noreturn]] void fail(int error, const std::filesystem::path& path) {
  throw core::IoFailure(std::string(std::strerror(error)) + ": '" + path.string() + "'");
}

double wall_now() {
  return brindlecoast::core::system_clock().wall();
}

// A value of the state object as a number the way the older writer's
// reader took it: numbers and booleans as they are, text that spells a
// number; anything else (and a non-finite result) is no number.
std::optional<double> as_number(const Json& value) {
  double out = 0;
  if (value.is_bool()) {
    out = value.as_bool() ? 1 : 0;
  } else if (value.is_number()) {
    out = value.to_double();
  } else if (value.is_string()) {
    const std::string_view text = core::pychars::strip(value.as_string());
    if (text.empty()) return std::nullopt;
    // strtod needs a terminating NUL, which a view does not promise. Text counts only if the parse
    // consumes all of it: "12.5" gives 12.5, while "12.5s" stops one character early and gives
    // nothing.
    std::string copy(text);
    char* end = nullptr;
    errno = 0;
    out = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

// A whole number of milliseconds that an integer holds, truncated.
std::optional<std::int64_t> as_milliseconds(double value) {
  const double truncated = std::trunc(value);
  // 9.0e18 lies below 2^63 (about 9.22e18), so the cast that follows is always defined. NaN fails
  // the comparison as well and is turned away.
  if (!(std::fabs(truncated) < 9.0e18)) return std::nullopt;
  return static_cast<std::int64_t>(truncated);
}

// A bare number such as 1000 becomes both `after` and `floor`, with `ms` 1000000, so that stamps
// go on above that moment. In an object an absent key keeps its default, but one value that is no
// number discards the whole state.
std::optional<MeterState> parse_state(const Json& parsed) {
  if (parsed.is_number()) {
    const std::optional<double> boundary = as_number(parsed);
    if (!boundary) return std::nullopt;
    const std::optional<std::int64_t> ms = as_milliseconds(*boundary * 1000);
    if (!ms) return std::nullopt;
    return MeterState{*boundary, *boundary, *ms, std::nullopt};
  }
  if (!parsed.is_object()) return std::nullopt;
  MeterState state;
  if (const Json* value = parsed.find("finished")) {
    const auto number = as_number(*value);
    if (!number) return std::nullopt;
    state.after = *number;
  }
  if (const Json* value = parsed.find("started")) {
    const auto number = as_number(*value);
    if (!number) return std::nullopt;
    state.floor = *number;
  }
  if (const Json* value = parsed.find("ms")) {
    const auto number = as_number(*value);
    const auto ms = number ? as_milliseconds(*number) : std::nullopt;
    if (!ms) return std::nullopt;
    state.ms = *ms;
  }
  if (const Json* value = parsed.find("retry"); value != nullptr && !value->is_null()) {
    const auto number = as_number(*value);
    if (!number) return std::nullopt;
    state.retry = *number;
  }
  return state;
}

double finished_at(const JsonObject& row) { return row.at("_finished").to_double(); }

// Holds `meter.lock` exclusively, or nothing when another report has it.
class ReportLock {
 public:
  // flock belongs to the open file description, and each ReportLock opens its own, so two reports
  // in one process exclude each other as two processes do. The attempt does not wait for a holder.
  explicit ReportLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_.get() < 0) fail(errno, path);
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      // Held elsewhere; a file system without locks leaves the report
      // unserialised, as it was before the lock existed.
      held_elsewhere_ = errno == EWOULDBLOCK;
      return;
    }
  }
  ~ReportLock() {
    // Unlocking explicitly frees the lock even if a child forked in the meantime still has a copy
    // of the descriptor. The file itself stays: were it removed, two reports could lock different
    // files under one name.
    if (fd_.get() >= 0) ::flock(fd_.get(), LOCK_UN);
  }
  ReportLock(const ReportLock&) = delete;
  ReportLock& operator=(const ReportLock&) = delete;
  bool held_elsewhere() const noexcept { return held_elsewhere_; }

 private:
  core::Descriptor fd_;
  bool held_elsewhere_ = false;
};

// The service's own refusal of a batch, told from a proxy's or a captive
// portal's page by the error type it names.
bool refused_for_good(const account::Exchange& reply) {
  // False keeps the batch for another attempt, so each doubtful reply ends there: no status, no
  // body, a body that is not JSON, or an error without a type.
  if (!reply.status || !reply.body) return false;
  Json body;
  try {
    body = core::loads_bytes(*reply.body);
  } catch (const core::Error&) {
    return false;
  }
  const Json* error = body.is_object() ? body.find("error") : nullptr;
  const Json* type = error != nullptr && error->is_object() ? error->find("type") : nullptr;
  if (type == nullptr || !type->is_string()) return false;
  const std::string& name = type->as_string();
  // Status and type have to agree: a 400 naming `invalid_meter_batch` gives the batch up, while a
  // 400 with an HTML page or a 500 naming the same type does not.
  if (*reply.status == 400) return name == "invalid_meter_batch" || name == "invalid_meter_event";
  // An id queued with another payload is refused again at every retry.
  if (*reply.status == 409) return name == "meter_id_collision";
  return false;
}

// The refused-key marker follows the service's last word on the key.
void mark_key(int status) noexcept {
  try {
    // Supervisor::unlinked looks only at whether the marker exists, not at the status inside. A
    // status such as 500 says nothing about the key, so it leaves the marker as it was.
    const std::filesystem::path marker = unlinked_path();
    if (status == 200) {
      ::unlink(marker.c_str());
    } else if (status == 401 || status == 403) {
      write_whole(marker, std::to_string(status), 0600);
    }
  } catch (...) {
    // The marker is a display hint; the report's own outcome stands.
  }
}

std::string describe_failure(const account::Exchange& reply) {
  if (reply.status) return "usage report answered " + std::to_string(*reply.status);
  return "usage report failed: " + (reply.failure.empty() ? std::string("no answer") : reply.failure);
}

}  // namespace

MeterState read_meter_state(const std::filesystem::path& path) noexcept {
  try {
    const std::optional<std::string> text = core::text::decode_utf8(core::read_file(path.string(), kStateFileLimit));
    if (!text) return {};
    const std::string_view stripped = core::pychars::strip(*text);
    if (stripped.empty()) return {};
    return parse_state(core::loads(stripped)).value_or(MeterState{});
  } catch (...) {
    return {};
  }
}

std::string meter_state_text(const MeterState& state) {
  JsonObject object;
  object.set("finished", state.after);
  object.set("started", state.floor);
  object.set("ms", state.ms);
  object.set("retry", state.retry ? Json(*state.retry) : Json());
  core::DumpOptions options;
  options.item_separator = ", ";
  options.key_separator = ": ";
  return core::dumps(Json(std::move(object)), options);
}

void save_meter_state(const std::filesystem::path& path, const MeterState& state) {
  // The process id keeps the names of different processes apart and the counter those of threads
  // and later saves, as in `meter.state.4242-0.tmp`. O_EXCL makes an existing name an error
  // instead of writing into that file.
  static std::atomic<std::uint64_t> serial{0};
  const std::string text = meter_state_text(state);
  const std::filesystem::path temporary =
      path.string() + "." + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)) + ".tmp";
  core::Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail(errno, temporary);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::unlink(temporary.c_str());
      fail(error, temporary);
    }
    written += static_cast<std::size_t>(n);
  }
  // Closing comes before the rename because close can still report a failed write. If either step
  // fails, the temporary goes and the previous state stays in place. release() gives up ownership,
  // so the descriptor is not closed twice.
  if (::close(fd.release()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail(error, path);
  }
}

std::int64_t window_start_of(const JsonObject& row) {
  const auto seconds = static_cast<std::int64_t>(std::trunc(row.at("started").to_double()));
  std::int64_t q = seconds / METER_WINDOW;
  // Integer division rounds toward zero, which is upward for negative times: -1 second gives
  // quotient 0 with a remainder, and this step puts it in the window that begins at -METER_WINDOW,
  // not at 0.
  if (seconds % METER_WINDOW != 0 && seconds < 0) --q;
  return q * METER_WINDOW;
}

// Rows must come in ascending finish order. A cut is possible only where the finish time rises,
// because the watermark is a single finish time: cutting among equal ones would mark rows of the
// next post as reported. Ties can therefore push a post past METER_BATCH windows.
std::vector<std::vector<JsonObject>> meter_chunks(const std::vector<JsonObject>& rows, std::optional<double> retry) {
  std::vector<std::vector<JsonObject>> chunks;
  std::vector<JsonObject> current;
  std::vector<std::int64_t> windows;  // at most METER_BATCH + ties: a scan is cheap
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t window = window_start_of(rows[i]);
    if (!current.empty() && finished_at(rows[i - 1]) < finished_at(rows[i])) {
      const bool known = std::find(windows.begin(), windows.end(), window) != windows.end();
      const bool full = !known && windows.size() >= static_cast<std::size_t>(METER_BATCH);
      // With finishes 10, 20, 30 and a retry of 20 the cut falls between 20 and 30. Without it,
      // rows that finished since the failure could join the resent post and change its counts and
      // ids.
      const bool retry_point = retry && finished_at(rows[i - 1]) <= *retry && *retry < finished_at(rows[i]);
      if (full || retry_point) {
        chunks.push_back(std::move(current));
        current.clear();
        windows.clear();
      }
    }
    current.push_back(rows[i]);
    if (std::find(windows.begin(), windows.end(), window) == windows.end()) windows.push_back(window);
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

MeterPost meter_events(const std::vector<JsonObject>& chunk, const std::string& tenant, std::int64_t ms) {
  std::map<std::int64_t, double> latest;
  for (const JsonObject& row : chunk) {
    const std::int64_t window = window_start_of(row);
    const double finished = finished_at(row);
    auto [at, inserted] = latest.emplace(window, finished);
    if (!inserted && finished > at->second) at->second = finished;
  }
  MeterPost post;
  post.largest_stamp = ms;
  for (auto& [window, counters] : meter_windows(chunk)) {
    // At least `ms` + 1 keeps the ids of successive posts apart. If one post takes a window up to
    // 1000.2501 and the next continues it to 1000.2509, both truncate to 1000250; with `ms` then
    // at 1000250 the second gets 1000251. Windows within one post may share a stamp, as their
    // starts differ.
    const std::int64_t stamp = std::max(static_cast<std::int64_t>(std::trunc(latest.at(window) * 1000)), ms + 1);
    post.largest_stamp = std::max(post.largest_stamp, stamp);
    JsonObject payload;
    payload.set("window_start", window);
    payload.set("window", "10m");
    for (auto& [name, value] : counters) payload.set(name, std::move(value));
    JsonObject event;
    // Window 1700000400 with its latest finish at 1700000512.5 and a lower `ms` ends in
    // `.1700000400.1700000512500`.
    event.set("id", tenant + "." + std::to_string(window) + "." + std::to_string(stamp));
    event.set("payload", Json(std::move(payload)));
    post.events.emplace_back(std::move(event));
  }
  return post;
}

// The caller holds meter_lock_; the file lock adds the other processes. Returns the number of
// events the service took, and 0 also when the account or key is unusable or another report holds
// the lock. `limit` counts posts across pages, failed ones included.
int Supervisor::report_meters_locked(const std::string& key, double timeout, int limit, double settle) {
  const std::optional<std::string> account = tenant();
  if (!account || !tenant_form(*account) || !account::key_form(key)) return 0;
  const ReportLock lock(home_ / "meter.lock");
  if (lock.held_elsewhere()) return 0;

  const std::filesystem::path state_path = home_ / "meter.state";
  const std::filesystem::path database = home_ / "local.sqlite";
  // The state is read only after the lock attempt; read earlier, it could predate a batch that
  // another process has just had accepted.
  MeterState state = read_meter_state(state_path);
  const double until = wall_now() - settle;
  const std::string url = cloud_ + "/meter";
  int sent = 0;
  int posts = 0;
  while (posts < limit) {
    struct stat info {};
    // No database yet: nothing has finished, and opening one would create it.
    if (::stat(database.c_str(), &info) != 0) return sent;
    MeterRows page;
    {
      // The store is open for this one query and closed on both paths, so the database is not kept
      // open during the network exchange.
      brindlecoast::service::storage::Store store("sqlite:///" + database.string(), "", false, "",
                                                  brindlecoast::service::storage_modules());
      try {
        page = meter_rows(store, state.after, state.floor, until);
      } catch (...) {
        store.close();
        throw;
      }
      store.close();
    }
    if (page.rows.empty()) return sent;
    for (const std::vector<JsonObject>& chunk : meter_chunks(page.rows, state.retry)) {
      if (posts >= limit) return sent;
      const double high = finished_at(chunk.back());
      MeterPost post = meter_events(chunk, *account, state.ms);
      const int count = static_cast<int>(post.events.size());
      JsonObject body;
      body.set("events", Json(std::move(post.events)));
      core::DumpOptions python;
      python.ensure_ascii = true;
      python.item_separator = ", ";
      python.key_separator = ": ";
      ++posts;
      account::Exchange reply;
      if (account::key_may_travel(url)) {
        reply = account::exchange("POST", url,
                                  {{"x-pelmora-key", key},
                                   {"content-type", "application/json"},
                                   {std::string(clients::HEADER), clients::describe()}},
                                  core::dumps(Json(std::move(body)), python), timeout);
      } else {
        reply.failure = "InvalidURL";
      }
      if (reply.status) mark_key(*reply.status);
      if (reply.status == 200) {
        sent += count;
        state = {high, state.floor, post.largest_stamp, std::nullopt};
        // Saved after each post and not once at the end, so that a later failure cannot lose the
        // record of this one.
        save_meter_state(state_path, state);
        continue;
      }
      if (refused_for_good(reply)) {
        std::cerr << "pelmora: usage batch rejected as malformed; skipped " << count << " windows" << std::endl;
        // The watermark passes a batch refused for good, since otherwise each later report would
        // stop at it. Its windows are not added to `sent`.
        state = {high, state.floor, post.largest_stamp, std::nullopt};
        save_meter_state(state_path, state);
        continue;
      }
      // Only `retry` moves. `after` and `ms` stay, so the next report starts from the same place,
      // cuts at `high` and computes the same stamps.
      state.retry = high;
      save_meter_state(state_path, state);
      // Posts taken earlier in this call make it a partial success, told by its count. A 2xx other
      // than 200, such as 202, does not throw either, though its batch stays pending.
      if (sent > 0 || (reply.status && *reply.status >= 200 && *reply.status <= 299)) return sent;
      throw core::RuntimeFailure(describe_failure(reply));
    }
    if (page.complete) return sent;
  }
  return sent;
}

}  // namespace pelmora_shell::supervisor
