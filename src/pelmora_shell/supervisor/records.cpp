/*
 * Keeps one JSON record per started optimizer in the "sessions" folder, named after its pid and
 * holding the pid of the owner that started it. write_record and delete_record cover the normal
 * life of a record. sessions lists those whose owner and optimizer both live, and reap_orphans
 * clears up after owners that are gone. Both go through parse_record, so a pid that reaches alive
 * or terminate from a record is already in range.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "pelmora_shell/supervisor.hpp"

namespace pelmora_shell::supervisor {
namespace {

// A record or pid file is a few dozen bytes; a larger one is not ours.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// Zero for a missing name and nothing for a wrong type both make parse_record reject the record.
std::optional<std::int64_t> process_id(const core::JsonObject& object, std::string_view name) {
  const core::Json* value = object.find(name);
  if (value == nullptr) return 0;  // out of range below: the record is unreadable
  if (!value->is_int64()) return std::nullopt;
  return value->as_int();
}

bool in_range(std::int64_t pid) { return pid >= 1 && pid <= INT_MAX; }

void remove_file(const std::filesystem::path& path) {
  // A file that is already gone counts as removed, since another process may be clearing the same
  // folder.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw core::IoFailure(std::string(std::strerror(errno)) + ": '" + path.string() + "'");
  }
}

// The record files of the folder (names ending ".json"; the temporary names
// records are written under do not), in the folder's own order.
std::vector<std::filesystem::path> record_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::filesystem::path& path = entry.path();
    const std::string name = path.filename().string();
    // The length test leaves out a file named just ".json", and hidden names are skipped as well.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 && name[0] != '.') files.push_back(path);
  }
  return files;
}

std::optional<std::string> read_small(const std::filesystem::path& path) {
  try {
    return core::read_file(path.string(), kMaxRecordBytes);
  } catch (...) {
    return std::nullopt;
  }
}

// SIGTERM to a process that was checked to be ours; a process that is gone
// meanwhile is no error, and no pid outside 1..INT_MAX ever reaches kill().
void terminate(std::int64_t pid) noexcept {
  if (in_range(pid)) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

}  // namespace

std::optional<Record> parse_record(std::string_view text) {
  std::optional<core::Json> parsed;
  try {
    parsed = core::loads(text);
  } catch (...) {
    return std::nullopt;
  }
  if (!parsed->is_object()) return std::nullopt;
  Record record;
  record.object = parsed->as_object();
  const std::optional<std::int64_t> pid = process_id(record.object, "pid");
  const std::optional<std::int64_t> owner = process_id(record.object, "owner");
  if (!pid || !owner || !in_range(*pid) || !in_range(*owner)) return std::nullopt;
  record.pid = *pid;
  record.owner = *owner;
  return record;
}

std::string record_line(std::int64_t pid, std::int64_t owner, int port, double started) {
  core::JsonObject object;
  object.set("pid", pid);
  object.set("owner", owner);
  object.set("port", static_cast<std::int64_t>(port));
  object.set("started", started);
  core::DumpOptions options;
  options.item_separator = ", ";
  options.key_separator = ": ";
  return core::dumps(core::Json(std::move(object)), options);
}

std::filesystem::path Supervisor::sessions_dir() const {
  const std::filesystem::path folder = home_ / "sessions";
  make_private_dirs(folder);
  return folder;
}

std::filesystem::path Supervisor::record_path() const {
  if (!process_) throw core::RuntimeFailure("no optimizer was started");
  return sessions_dir() / (std::to_string(process_->pid()) + ".json");
}

// The calling process is recorded as the owner. optimizer_port_ must already hold a value here,
// because it is dereferenced without a check.
void Supervisor::write_record(pid_t pid) const {
  const double started =
      brindlecoast::core::system_clock().wall();
  write_whole(sessions_dir() / (std::to_string(pid) + ".json"),
              record_line(pid, ::getpid(), *optimizer_port_, started), 0600);
}

void Supervisor::delete_record(pid_t pid) const noexcept {
  std::error_code error;
  // The path is built directly, not through sessions_dir, which would create the folder first.
  // Errors land in `error` and are dropped, so a record that is already gone does no harm.
  std::filesystem::remove(home_ / "sessions" / (std::to_string(pid) + ".json"), error);
}

std::vector<core::JsonObject> Supervisor::sessions() const {
  std::vector<std::filesystem::path> files = record_files(sessions_dir());
  // Sorted as text, not by number: "100.json" comes before "99.json".
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.string() < b.string(); });
  std::vector<core::JsonObject> live;
  for (const std::filesystem::path& file : files) {
    const std::optional<std::string> text = read_small(file);
    if (!text) continue;
    std::optional<Record> record = parse_record(*text);
    if (!record) continue;
    // Records that fail this test are left on disk; removing them is the work of reap_orphans.
    if (alive(record->owner) && alive(record->pid)) live.push_back(std::move(record->object));
  }
  return live;
}

void Supervisor::reap_orphans() const {
  for (const std::filesystem::path& file : record_files(sessions_dir())) {
    const std::optional<std::string> text = read_small(file);
    if (!text) {
      // Gone since the listing (its owner stopped), or unreadable.
      std::error_code error;
      if (std::filesystem::exists(file, error)) remove_file(file);
      continue;
    }
    const std::optional<Record> record = parse_record(*text);
    if (!record) {
      remove_file(file);
      continue;
    }
    // A living owner looks after its own optimizer, so its record stays even if the optimizer has
    // ended.
    if (alive(record->owner)) continue;
    // The pid may have been reused by an unrelated process since the record was written, so the
    // signal is sent only when the command line names our configuration file. The record goes in
    // either case, and nobody waits for the process to end.
    if (alive(record->pid) && ours(command_line(record->pid))) terminate(record->pid);
    remove_file(file);
  }
  // The pid file of an earlier layout: removed once its process is gone.
  const std::filesystem::path legacy = home_ / "proxy.pid";
  std::error_code error;
  if (!std::filesystem::exists(legacy, error)) return;
  const std::optional<std::string> text = read_small(legacy);
  bool keep = false;
  if (text) {
    const std::string_view digits = core::pychars::strip(*text);
    std::int64_t pid = 0;
    // Ten characters at most keep `pid` under 10,000,000,000, so the sum in the loop cannot
    // overflow.
    bool number = !digits.empty() && digits.size() <= 10;
    std::size_t at = 0;
    if (number && (digits[0] == '+' || digits[0] == '-')) at = 1;
    // Rejects a sign with no digits after it.
    if (at == digits.size()) number = false;
    for (std::size_t i = at; number && i < digits.size(); ++i) {
      if (digits[i] < '0' || digits[i] > '9') number = false;
      else pid = pid * 10 + (digits[i] - '0');
    }
    if (number && digits[0] == '-') pid = -pid;
    // "+123" is read as 123 and kept while that process lives. A negative or too large number is
    // never alive, so its file is removed, as is one that is unreadable or no number.
    keep = number && alive(pid);
  }
  if (!keep) remove_file(legacy);
}

bool Supervisor::ours(const std::vector<std::string>& arguments) const {
  const std::string config = config_path().string();
  // One whole argument must equal the configuration path; a longer argument that merely contains
  // it does not match.
  return std::find(arguments.begin(), arguments.end(), config) != arguments.end();
}

}  // namespace pelmora_shell::supervisor
