/*
 * Runs the optimizer as a child process on a loopback port. Starting it writes a fresh
 * configuration, spawns the child with its output appended to a log, and probes its health until
 * it is ready, ends or the deadline passes; a child that lost its port to another process is
 * replaced on a new one. A detached thread then sends a usage report. Stopping ends the child
 * before the last report goes out. `tenant_` has its own mutex, and `meter_lock_` admits one
 * report at a time.
 */
#include "pelmora_shell/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/home.hpp"

extern char** environ;

namespace pelmora_shell::supervisor {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 250ms;
// Between probes that found nothing listening yet: a refused connection to
// the loopback costs microseconds, and the session waits on this poll.
constexpr auto kListenPoll = 2ms;
constexpr auto kProbeTimeout = 3s;
constexpr auto kStopGrace = 10s;
constexpr int kTailLines = 8;
// Output of one child that the bind test reads; the collision line is among
// a child's first.
constexpr std::size_t kMaxChildOutput = 1 << 20;
constexpr std::size_t kMaxTailBytes = 1 << 20;

[[noreturn]] void fail(int error, const std::filesystem::path& path) {
  throw core::IoFailure(std::string(std::strerror(error)) + ": '" + path.string() + "'");
}

std::string read_range(const std::filesystem::path& path, std::optional<std::uint64_t> from, std::size_t limit) {
  core::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail(errno, path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail(errno, path);
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  // With an offset the read goes forward from there; without one, a 3 MiB log and a 1 MiB limit
  // start it at 2 MiB. An offset past the end is pulled back to the end.
  std::uint64_t start = from ? *from : (size > limit ? size - limit : 0);
  if (start > size) start = size;
  std::string out;
  char buffer[1 << 16];
  for (std::uint64_t at = start; out.size() < limit;) {
    // The loop runs to the end of the file or to `limit`, not to the size fstat gave, so bytes
    // appended since then are read too.
    const ssize_t n = ::pread(fd.get(), buffer, std::min(sizeof buffer, limit - out.size()), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, path);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return out;
}

// The last lines of the log for the start failure message.
std::vector<std::string> tail_lines(const std::filesystem::path& log) {
  std::string text;
  try {
    // The byte limit can cut a character in half at the front, hence the decoding that replaces
    // bad bytes. An unreadable log yields no lines, so it cannot displace the start failure being
    // reported.
    text = core::text::decode_utf8_replace(read_range(log, std::nullopt, kMaxTailBytes));
  } catch (...) {
    return {};
  }
  const std::string_view stripped = core::pychars::strip(text);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= stripped.size() && !stripped.empty()) {
    std::size_t end = stripped.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = stripped.size();
    lines.emplace_back(stripped.substr(at, end - at));
    if (end == stripped.size()) break;
    // CR LF is one break: with "a", CR, LF, "b" the first line ends at 1 and the next begins at 3.
    // Stepping by one would add an empty line between them.
    at = end + ((stripped[end] == '\r' && end + 1 < stripped.size() && stripped[end + 1] == '\n') ? 2 : 1);
  }
  if (lines.size() > kTailLines) lines.erase(lines.begin(), lines.end() - kTailLines);
  return lines;
}

// The child's environment: the two trace paths, then ours over them, so a
// value the session already has wins.
std::vector<std::string> child_environment(const std::filesystem::path& home) {
  std::vector<std::string> entries = {"PELMORA_PREFIX_TRACE=" + (home / "prefix.log").string(),
                                      "PELMORA_LIMIT_TRACE=" + (home / "limits.jsonl").string()};
  std::map<std::string, std::size_t> index = {{"PELMORA_PREFIX_TRACE", 0}, {"PELMORA_LIMIT_TRACE", 1}};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (auto found = index.find(name); found != index.end()) {
      // The value takes over the slot of its name, so the child gets each name once, with the last
      // value seen.
      entries[found->second] = std::string(text);
    } else {
      index.emplace(name, entries.size());
      entries.emplace_back(text);
    }
  }
  return entries;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// PELMORA_OPTIMIZER_BUDGET_MS as the integer its digits spell, however long.
core::Json budget() {
  const std::optional<std::string> value = env("PELMORA_OPTIMIZER_BUDGET_MS");
  if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos) {
    return core::Json(LOCAL_BUDGET_MS);
  }
  const std::size_t first = value->find_first_not_of('0');
  // Leading zeros go first, so that the length tests measure the value: "007" becomes "7" and
  // "000" becomes "0". Any 18 digits fit in 64 bits, so stoll cannot overflow.
  const std::string digits = first == std::string::npos ? "0" : value->substr(first);
  if (digits.size() <= 18) return core::Json(static_cast<std::int64_t>(std::stoll(digits)));
  if (digits.size() <= core::kMaxIntegerDigits) return core::Json(core::BigInt::from_decimal(digits));
  // Past what an integer value holds the digits are written as they stand;
  // the optimizer refuses such a budget as out of range.
  return core::Json(core::JsonNumber{digits});
}

}  // namespace

std::string_view status_name(Status status) noexcept {
  switch (status) {
    case Status::stopped: return "stopped";
    case Status::starting: return "starting";
    case Status::running: return "running";
    case Status::failed: return "failed";
  }
  return "stopped";
}

// start calls shared_from_this, which needs the object to be owned by a shared_ptr already.
std::shared_ptr<Supervisor> Supervisor::create(Options options) {
  return std::make_shared<Supervisor>(Key{}, std::move(options));
}

Supervisor::Supervisor(Key, Options options)
    : home_(options.home.empty() ? config_dir() : std::move(options.home)),
      optimizer_port_(options.port),
      executable_(std::move(options.executable)) {
  std::string cloud = options.cloud;
  if (cloud.empty()) {
    const std::optional<std::string> gateway = env("PELMORA_GATEWAY");
    cloud = gateway ? *gateway : std::string(DEFAULT_CLOUD);
  }
  while (!cloud.empty() && cloud.back() == '/') cloud.pop_back();
  // Trailing slashes are gone by now, because report_meters_locked appends "/meter" directly.
  cloud_ = std::move(cloud);
}

std::optional<std::string> Supervisor::tenant() const {
  const std::lock_guard lock(tenant_mutex_);
  return tenant_;
}

void Supervisor::set_tenant(std::optional<std::string> tenant) {
  const std::lock_guard lock(tenant_mutex_);
  tenant_ = std::move(tenant);
}

// ---- Files ------------------------------------------------------------------

std::string Supervisor::config_text() const {
  const std::string key = secret(home_ / "local.secret", new_secret);
  core::JsonObject document;
  document.set("database_url", "sqlite:///" + (home_ / "local.sqlite").string());
  document.set("encryption_key", key);
  document.set("durable_state_enabled", true);
  document.set("optimize", true);
  document.set("optimizer_workers", std::int64_t{0});
  document.set("mcp_enabled", true);
  for (const char* name : {"anthropic_url", "openai_url", "codex_url", "gemini_url"}) {
    std::string variable = "PELMORA_";
    // `anthropic_url` is looked up as PELMORA_ANTHROPIC_URL; an unset or empty variable leaves the
    // key out of the document.
    for (const char* c = name; *c != '\0'; ++c) variable += static_cast<char>(std::toupper(*c));
    const std::optional<std::string> value = env(variable.c_str());
    if (value && !value->empty()) document.set(name, *value);
  }
  document.set("optimizer_budget_ms", budget());
  core::DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = true;
  options.key_separator = ": ";
  return core::dumps(core::Json(std::move(document)), options);
}

std::filesystem::path Supervisor::write_config() const {
  const std::filesystem::path path = config_path();
  // Readable by the owner only, because the text contains the encryption key.
  write_whole(path, config_text(), 0600);
  return path;
}

std::string Supervisor::optimizer_url() const {
  if (!optimizer_port_) throw core::RuntimeFailure("no optimizer port chosen yet");
  return "http://127.0.0.1:" + std::to_string(*optimizer_port_);
}

std::optional<std::string> Supervisor::tenant_key() const {
  const std::filesystem::path path = home::key_path();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // A missing file means there is no key. Another error, such as a denied directory, throws
    // instead of passing for that.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail(errno, path);
  }
  return std::string(core::pychars::strip(core::read_file(path.string(), 1 << 20)));
}

bool Supervisor::unlinked() const {
  // A marker that mark_key left means nothing once the key file is gone. lstat looks at the marker
  // itself, so even a dangling link counts.
  if (!tenant_key()) return false;
  struct stat info {};
  return ::lstat(unlinked_path().c_str(), &info) == 0;
}

std::string Supervisor::log_since(std::uint64_t offset) const noexcept {
  try {
    return core::text::decode_utf8_replace(read_range(log_path(), offset, kMaxChildOutput));
  } catch (...) {
    return "";
  }
}

// ---- Lifecycle -----------------------------------------------------------------

std::string Supervisor::start() {
  start_optimizer();
  policy_ = apply_policy_quietly({});
  // The detached thread holds its own reference; with a plain `this` the supervisor could be
  // destroyed during the report.
  std::thread([self = shared_from_this()] { self->housekeeping(); }).detach();
  return optimizer_url();
}

// Needs optimizer_port_ to be set. Returns the log's size before this child wrote anything, so
// that start_optimizer can read its output apart from that of earlier ones.
std::uint64_t Supervisor::spawn_optimizer() {
  const std::filesystem::path config = write_config();
  const std::filesystem::path program = executable_.empty() ? app_binary() : executable_;
  const std::vector<std::string> argv = {program.string(), "--proxy", "--config", config.string(),
                                         "--host", "127.0.0.1", "--port", std::to_string(*optimizer_port_)};
  // Rotation comes before the open; the other way round the child could write to the file moved
  // aside, and the offset would belong to that one.
  rotate_log(log_path());
  const std::filesystem::path log = log_path();
  core::Descriptor fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail(errno, log);
  const off_t offset = ::lseek(fd.get(), 0, SEEK_END);
  if (offset < 0) fail(errno, log);
  desktop::SpawnOptions options;
  options.stdout_fd = fd.get();
  options.stderr_fd = fd.get();
  options.ignore_interrupt = true;
  options.environment = child_environment(home_);
  process_ = std::make_shared<desktop::Child>(desktop::spawn(argv, options));
  write_record(process_->pid());
  return static_cast<std::uint64_t>(offset);
}

Health Supervisor::probe_optimizer() const noexcept {
  return optimizer_port_ ? probe_health(*optimizer_port_, kProbeTimeout) : Health::refused;
}

bool Supervisor::optimizer_alive() const noexcept { return probe_optimizer() == Health::ready; }

void Supervisor::start_optimizer(double timeout, std::optional<int> required_port) {
  if (process_ && !process_->exited()) return;
  // An optimizer that ended (killed, crashed) leaves no record behind: its
  // owner is still alive, so no reaping would ever remove it.
  if (process_) delete_record(process_->pid());
  status_ = Status::starting;
  // Reaping precedes the port checks, since an orphan still listening would make its port look
  // taken.
  reap_orphans();
  if (required_port) {
    if (required_port != optimizer_port_ || !port_free(*required_port)) {
      throw core::RuntimeFailure("session endpoint unavailable; refusing to change its port");
    }
  } else if (!optimizer_port_ || !port_free(*optimizer_port_)) {
    // A restart keeps the earlier port while it is free, so the URL that start returned stays
    // valid.
    optimizer_port_ = free_port();
  }
  // One deadline covers all attempts, so a change of port does not extend the wait. A negative
  // timeout counts as zero.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(timeout, 0.0)));
  for (int attempt = 0; attempt < BIND_ATTEMPTS; ++attempt) {
    const std::uint64_t offset = spawn_optimizer();
    while (Clock::now() < deadline) {
      const Health health = probe_optimizer();
      if (health == Health::ready) {
        status_ = Status::running;
        return;
      }
      if (process_->exited()) break;
      // Until something listens on the port, probe again soon; once it
      // answers but not yet as a ready optimizer, at the poll interval.
      const auto pause = health == Health::refused ? kListenPoll : kPollInterval;
      const Clock::time_point wake = std::min(deadline, Clock::now() + pause);
      // Waiting on the child instead of sleeping ends the pause early if it exits, and `wake`
      // never passes the deadline.
      process_->wait_until(wake);
    }
    // Another process can take the port between free_port and the child's bind. Only that failure
    // earns another try, and only while attempts and time are left; a required port is never
    // swapped.
    const bool lost_port = process_->exited() && !required_port && bind_failed(log_since(offset)) &&
                           attempt + 1 < BIND_ATTEMPTS && Clock::now() < deadline;
    if (!lost_port) break;
    // Done before the next spawn replaces process_, since the old pid is lost then.
    delete_record(process_->pid());
    optimizer_port_ = free_port();
  }
  // stop ends a child that still runs but sends no report, as the status is not `running` here. It
  // sets `stopped`, so `failed` has to come after it.
  stop();
  status_ = Status::failed;
  std::string message = "optimizer did not start; see " + log_path().string();
  for (const std::string& line : tail_lines(log_path())) message += "\n  " + line;
  throw core::RuntimeFailure(message);
}

void Supervisor::stop() {
  // Taken before the status changes. Once stopped, a second call finds `stopped` here and sends no
  // further report.
  const bool ran = status_ == Status::running;
  if (process_) {
    if (!process_->exited()) {
      process_->signal(SIGTERM);
      // SIGKILL follows only if the child outlives the 10 seconds of grace. The wait after it
      // needs no limit, as that signal cannot be caught or ignored.
      if (!process_->wait_until(Clock::now() + kStopGrace)) {
        process_->signal(SIGKILL);
        process_->wait();
      }
    }
    delete_record(process_->pid());
  }
  if (ran) {
    try {
      // The child has ended and finishes no more requests, so settle can be 0. A timeout of 5 and
      // at most two posts keep the end of the session short.
      report_meters(5, 2, 0);
    } catch (...) {
      // The last report is a courtesy; the session has ended either way.
    }
  }
  status_ = Status::stopped;
}

// ---- Meters ----------------------------------------------------------------------

void Supervisor::housekeeping() noexcept {
  try {
    report_meters();
  } catch (...) {
    // Nothing of the round reaches the session.
  }
}

int Supervisor::report_meters(double timeout, std::optional<int> posts, double settle) {
  // Stored before the checks, so a skipped or failed attempt also makes report_when_due wait out
  // METER_INTERVAL; otherwise each tick would try again.
  last_meter_attempt_.store(
      brindlecoast::core::system_clock().wall());
  const std::optional<std::string> key = tenant_key();
  const std::optional<std::string> account = current_tenant();
  if (!key || key->empty() || !account || account->empty()) return 0;
  // The housekeeping thread, a tick and stop may ask at the same moment. The later one returns 0
  // at once instead of waiting, so 0 does not prove that there was nothing to send.
  std::unique_lock lock(meter_lock_, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  return report_meters_locked(*key, timeout, posts.value_or(METER_POSTS), settle);
}


}  // namespace pelmora_shell::supervisor
