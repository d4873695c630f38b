#include "pelmora_shell/agents/edits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/connect.hpp"
#include "pelmora_shell/home.hpp"

namespace pelmora_shell::agents {
namespace fs = std::filesystem;
namespace core = brindlecoast::core;

namespace {

[[noreturn]] void fail_errno(int error, std::string_view what, const fs::path& path) {
  throw core::IoFailure(std::string(std::strerror(error)) + ": '" + path.string() + "'" +
                        (what.empty() ? std::string() : " (" + std::string(what) + ")"));
}

// The bytes of an existing regular file, with its permission bits. A FIFO
// is opened without waiting for a writer and refused, like a folder.
std::string read_regular(const fs::path& path, mode_t* mode) {
  core::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) fail_errno(errno, "", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_errno(errno, "", path);
  if (S_ISDIR(st.st_mode)) fail_errno(EISDIR, "", path);
  if (!S_ISREG(st.st_mode)) throw core::IoFailure("Not a regular file: '" + path.string() + "'");
  if (mode != nullptr) *mode = st.st_mode & 07777;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno(errno, "", path);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno(errno, "", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Creates `path` afresh (a stale file of that name removed first), private
// while it is written, never through a symbolic link, with `bytes` and then
// `mode`, flushed to the disk.
void create_private(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail_errno(errno, "", path);
  core::Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail_errno(errno, "", path);
  write_all(fd.get(), bytes, path);
  if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) fail_errno(errno, "", path);
  if (::fsync(fd.get()) != 0) fail_errno(errno, "", path);
  if (::close(fd.release()) != 0) fail_errno(errno, "", path);
}

void sync_folder(const fs::path& folder) {
  core::Descriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

// The permission bits a new file gets: 0666 less the process's umask, read
// without changing it (changing it would race other threads).
mode_t default_new_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(0666 & ~std::strtoul(line.c_str() + 6, nullptr, 8));
    }
  }
  return 0644;
}

void make_parents(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) fs::create_directories(parent);
}

fs::path sibling(const fs::path& path, std::string_view prefix, std::string_view suffix) {
  return path.parent_path() / (std::string(prefix) + path.filename().string() + std::string(suffix));
}

bool exists_followed(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  fail_errno(errno, "", path);
}

std::string dump_record(const Json& data) {
  core::DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = true;
  options.key_separator = ": ";
  options.allow_nan = true;
  return core::dumps(data, options) + "\n";
}

}  // namespace

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_nonempty(const char* name) {
  auto value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

fs::path home_folder() { return home::user_home(); }

fs::path state_dir() {
  if (auto dir = env("PELMORA_AGENT_STATE_DIR")) return fs::path(*dir);
  return home_folder() / ".pelmora" / "agents";
}

fs::path state_path(std::string_view name) { return state_dir() / (std::string(name) + ".json"); }

std::optional<Json> load_state(std::string_view name) {
  try {
    const fs::path path = state_path(name);
    if (!exists_followed(path)) return std::nullopt;
    Json value = core::settings_loads(read_regular(path, nullptr));
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void save_state(std::string_view name, const Json& data) {
  const fs::path path = state_path(name);
  fs::create_directories(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  const fs::path temporary = sibling(path, ".", ".pelmora-tmp");
  create_private(temporary, dump_record(data), 0600);
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail_errno(errno, "", path);
  (void)::chmod(path.c_str(), 0600);
  sync_folder(path.parent_path());
}

void clear_state(std::string_view name) {
  const fs::path path = state_path(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail_errno(errno, "", path);
}

std::optional<std::string> read_config(const fs::path& path) {
  if (!exists_followed(path)) return std::nullopt;
  const std::string bytes = read_regular(path, nullptr);
  if (!core::text::is_valid(bytes) || core::text::has_surrogate(bytes)) {
    throw core::DecodeError("'" + path.string() + "' is not valid UTF-8 text");
  }
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      text.push_back(bytes[i]);
    }
  }
  return text;
}

std::optional<std::string> backup_config(const fs::path& path, const Backup& keep) {
  if (keep.kind == Backup::Kind::none || !exists_followed(path)) return std::nullopt;
  if (keep.kind == Backup::Kind::text) return connect::write_backup(path, keep.text).string();
  return connect::write_backup(path, read_regular(path, nullptr)).string();
}

std::optional<std::string> write_config(const fs::path& path, std::string_view text, bool secret,
                                        const Backup& keep) {
  make_parents(path);
  std::optional<std::string> backup;
  mode_t mode = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    backup = backup_config(path, keep);
  } else if (errno == ENOENT || errno == ENOTDIR) {
    mode = secret ? 0600 : default_new_mode();
  } else {
    fail_errno(errno, "", path);
  }
  if (secret) mode &= ~static_cast<mode_t>(077);
  const fs::path temporary = sibling(path, ".", ".pelmora-tmp");
  create_private(temporary, text, mode);
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail_errno(errno, "", path);
  sync_folder(path.parent_path());
  return backup;
}

std::optional<std::string> restore_config(const fs::path& path, const Json& original, const Backup& keep) {
  if (original.is_null()) {
    if (!exists_followed(path)) return std::nullopt;
    auto backup = backup_config(path, keep);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail_errno(errno, "", path);
    return backup;
  }
  return write_config(path, original.as_string(), false, keep);
}

void write_or_remove(const fs::path& path, const std::string& rest, const Json& original, const Backup& keep) {
  if (rest.empty() && original.is_null()) {
    restore_config(path, Json(nullptr), keep);
  } else {
    write_config(path, rest, false, keep);
  }
}

bool as_written(const Json& record, const std::string& current) {
  const Json* written = record.find("written");
  return written != nullptr && written->is_string() && written->as_string() == current;
}

std::string config_key(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  return absolute.lexically_normal().string();
}

bool is_legacy(const Json& entry) {
  const Json* legacy = entry.find("legacy");
  return legacy != nullptr && legacy->is_bool() && legacy->as_bool();
}

std::vector<RecordedFile> recorded_files(const std::optional<Json>& record) {
  std::vector<RecordedFile> files;
  if (!record || !record->is_object()) return files;
  const Json* others = record->find("files");
  const bool keyed = others != nullptr && others->is_object();
  if (const Json* config = record->find("config"); config && config->is_string()) {
    Json entry = Json::object();
    for (const auto& [member, value] : record->as_object()) {
      if (member != "agent" && member != "config" && member != "files") entry.as_object().set(member, value);
    }
    if (!keyed) entry.as_object().set("legacy", true);
    files.push_back({config_key(config->as_string()), std::move(entry)});
  }
  if (keyed) {
    for (const auto& [config, entry] : others->as_object()) {
      if (entry.is_object() && !find_file(files, config)) files.push_back({config, entry});
    }
  }
  return files;
}

Json* find_file(std::vector<RecordedFile>& files, std::string_view config) {
  for (RecordedFile& file : files) {
    if (file.config == config) return &file.entry;
  }
  return nullptr;
}

void save_files(std::string_view agent, const std::vector<RecordedFile>& files) {
  if (files.empty()) {
    clear_state(agent);
    return;
  }
  Json record = Json::object({{"agent", std::string(agent)}, {"config", files.front().config}});
  for (const auto& [member, value] : files.front().entry.as_object()) record.as_object().set(member, value);
  Json others = Json::object();
  for (std::size_t i = 1; i < files.size(); ++i) others.as_object().set(files[i].config, files[i].entry);
  record.as_object().set("files", std::move(others));
  save_state(agent, record);
}

namespace {

// The entry's original as a disconnect may use it: a legacy null (the
// older build may have taken it from another file) counts as an empty
// text, so that the file is never removed.
Json usable_original(const Json& entry) {
  const Json* original = entry.find("original");
  if (original == nullptr || !(original->is_null() || original->is_string())) {
    return is_legacy(entry) ? Json("") : Json(nullptr);
  }
  if (original->is_null() && is_legacy(entry)) return Json("");
  return *original;
}

std::string without_final_break(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A legacy original agrees with the file when taking this program's edits
// out of the file gives it back (a missing last line break aside).
bool agrees(const Json& entry, const Json& original, std::string_view current, Leftover leftover) {
  if (!is_legacy(entry)) return true;
  const std::string before = original.is_string() ? strip_managed_block(original.as_string()) : std::string();
  return without_final_break(leftover(entry, current)) == without_final_break(before);
}

// True when the file is as the entry's connect wrote it outside the managed
// blocks and still holds one: the entry's original is then the file's own
// (what changed inside a block is this program's, a later write of its own
// or an edit that goes with the block).
bool untouched(const Json& entry, const std::string& current) {
  if (as_written(entry, current)) return true;
  const Json* written = entry.find("written");
  return written != nullptr && written->is_string() && current.find(MARK_BEGIN) != std::string::npos &&
         strip_managed_block(written->as_string()) == strip_managed_block(current);
}

Backup backup_of(std::string_view current) {
  if (current.find(MARK_BEGIN) == std::string_view::npos) return {};
  return Backup::of_text(strip_managed_block(current));
}

}  // namespace

TextStart text_start(const Json* entry, const std::optional<std::string>& current, Leftover leftover) {
  TextStart start;
  if (!current) {
    start.original = nullptr;
    return start;
  }
  if (entry == nullptr) {
    start.text = current;
    start.original = *current;
    start.backup = backup_of(*current);
    return start;
  }
  const Json original = usable_original(*entry);
  if (untouched(*entry, *current) && agrees(*entry, original, *current, leftover)) {
    start.text = current;
    start.original = original;
    start.kept = true;
    start.backup = as_written(*entry, *current) ? Backup::none() : backup_of(*current);
    return start;
  }
  // Still created by connect only while nothing but this program's own
  // text is in it; a file without a managed block is the user's.
  std::string rest = leftover(*entry, *current);
  const bool ours = original.is_null() && rest.empty() && current->find(MARK_BEGIN) != std::string::npos;
  start.original = ours ? Json(nullptr) : Json(rest);
  start.text = std::move(rest);
  start.backup = backup_of(*current);
  return start;
}

bool undo_text_file(const fs::path& path, const Json& entry, Leftover leftover) {
  const std::optional<std::string> current = read_config(path);
  if (!current) return false;
  const Json original = usable_original(entry);
  if (untouched(entry, *current) && agrees(entry, original, *current, leftover)) {
    restore_config(path, original, as_written(entry, *current) ? Backup::none() : backup_of(*current));
  } else {
    write_or_remove(path, leftover(entry, *current), original, backup_of(*current));
  }
  return true;
}

std::string text_for_status(const fs::path& path) {
  try {
    return read_config(path).value_or("");
  } catch (const std::exception&) {
    return {};
  }
}

std::string strip_managed_block(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  bool inside = false;
  for (std::string_view line : core::pychars::split_lines(text)) {
    const std::string_view trimmed = core::pychars::strip(line);
    if (!inside && trimmed == MARK_BEGIN) {
      inside = true;
    } else if (inside) {
      if (trimmed == MARK_END) inside = false;
    } else {
      kept.append(line);
    }
  }
  return kept;
}

std::string append_managed_block(std::string_view text, const std::vector<std::string>& body_lines) {
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out.append(MARK_BEGIN);
  out.push_back('\n');
  for (const std::string& line : body_lines) {
    out.append(line);
    out.push_back('\n');
  }
  out.append(MARK_END);
  out.push_back('\n');
  return out;
}

bool has_binary(std::string_view name) { return find_binary(name).has_value(); }

std::optional<std::string> find_binary(std::string_view name) {
  const std::string search = env("PATH").value_or("/bin:/usr/bin");
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = search.find(':', start);
    std::string folder = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry is the working folder, as the shell reads it.
    const std::string candidate =
        folder.empty() ? std::string(name) : folder + (folder.back() == '/' ? "" : "/") + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

bool config_or_binary(const fs::path& config, std::string_view binary) {
  std::error_code ec;
  if (fs::exists(config, ec)) return true;
  if (fs::is_directory(config.parent_path().empty() ? fs::path(".") : config.parent_path(), ec)) return true;
  return has_binary(binary);
}

Json original_for(const std::optional<Json>& state, const std::optional<std::string>& current) {
  if (state) {
    if (const Json* original = state->find("original")) return *original;
  }
  return current ? Json(*current) : Json(nullptr);
}

std::string trim_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

bool holds_key(const std::optional<std::vector<std::pair<std::string, std::string>>>& headers) {
  if (!headers) return false;
  for (const auto& [name, value] : *headers) {
    if (name == "x-pelmora-key" && !value.empty()) return true;
  }
  return false;
}

}  // namespace pelmora_shell::agents
