/*
 * Adds a relay entry to an MCP client's JSON configuration and can take it out again. A preview
 * builds a plan holding the old text, the new text and a checksum of the old. Installing takes
 * that plan, checks that the file still matches the checksum, writes a manifest and then the new
 * text. Rolling back starts from the manifest alone and acts only while the file still holds what
 * the install wrote. The same executable also serves as the relay, when it is started with the
 * arguments the entry records.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <system_error>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/descriptor.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/cli_parser.hpp"
#include "brindlecoast/service/onboarding.hpp"
#include "brindlecoast/service/relay.hpp"
#include "brindlecoast/service/sdk.hpp"

namespace brindlecoast::service::onboarding {

namespace fs = std::filesystem;
using core::Json;
using core::JsonObject;

namespace {

// Reads errno at the time of the throw, so a caller that finds a fault without a failed system
// call sets errno first, as the EISDIR and ENOENT cases below do.
[[noreturn]] void os_error(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Looks at the last path component itself, not at what it leads to. A path that cannot be
// examined, a missing one included, counts as no link.
bool is_link(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// The file's bytes, or nothing when there is no file; a file longer than
// the limit is refused without reading it all. The open follows no link.
std::optional<std::string> read_config(const fs::path& path) {
  // With O_NOFOLLOW a link as the last component makes the open fail, which covers a link put
  // there after an earlier is_link check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    os_error(path.string());
  }
  core::Descriptor file(fd);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) os_error(path.string());
  // A folder opens read-only without an error, so it is turned away here, under the path's name,
  // before the first read.
  if (S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    os_error(path.string());
  }
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) os_error(path.string());
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Checked after each piece, so at most one buffer (65536 bytes) beyond the limit is ever held.
    // A file of exactly kMaxConfig bytes passes.
    if (bytes.size() > kMaxConfig) throw core::InvalidValue("Configuration size limit");
  }
  return bytes;
}

// Absolute, with every link of the parent folders resolved (the folders
// need not exist yet).
fs::path resolved_parent(const fs::path& path) {
  const fs::path absolute = fs::absolute(path);
  return fs::weakly_canonical(absolute.parent_path()) / absolute.filename();
}

std::string own_executable() { return fs::canonical("/proc/self/exe").string(); }

// Six random bytes give twelve hex digits, which keep the names of temporary files and manifests
// apart.
std::string random_hex12() { return core::hex_lower(core::random_bytes(6)); }

// The configuration is written with ascii false, so its non-ASCII text stays readable; main prints
// results with ascii true.
core::DumpOptions indented(bool ascii) {
  core::DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = ascii;
  options.item_separator = ",";
  options.key_separator = ": ";
  return options;
}

std::string one_line(const Json& value) {
  core::DumpOptions options;
  options.item_separator = ", ";
  options.key_separator = ": ";
  return core::dumps(value, options);
}

// The reference points into the object, which must outlive it.
const std::string& text_member(const Json& object, std::string_view name) {
  const Json& value = object.at(name);
  if (!value.is_string()) throw core::InvalidValue(std::string(name) + " must be a string");
  return value.as_string();
}

// Ignores the result because atomic_write calls it after success as well, when the temporary name
// no longer exists.
void remove_quietly(const fs::path& path) noexcept { ::unlink(path.c_str()); }

}  // namespace

std::string checksum(std::string_view raw) { return core::sha256_hex(raw); }

// Changes nothing on disk. The plan it returns is the whole input of install, and with
// after_sha256 added it becomes the rollback manifest.
Json preview(const fs::path& path, std::string_view url, const std::optional<std::string>& command,
             const std::optional<std::string>& key_file) {
  // The URL first, before any file is touched.
  sdk::checked_origin(url);
  // Tested on the path as given. Replacing a link by rename would put a plain file in its place
  // and leave the file it leads to unchanged.
  if (is_link(path)) throw core::InvalidValue("Configuration symlinks require an explicit resolved path");
  const fs::path target = resolved_parent(path);
  const std::optional<std::string> read = read_config(target);
  // A missing file is treated as empty text from here on; before_exists keeps the difference,
  // which rollback needs.
  const std::string bytes = read.value_or("");
  std::optional<std::string> text = core::text::decode_utf8(bytes);
  if (!text) throw core::InvalidValue("Configuration is not valid UTF-8");
  // Numbers keep the lexemes the file wrote them with.
  Json document = bytes.empty() ? Json::object() : core::settings_loads(*text);
  if (!document.is_object()) throw core::InvalidValue("Unsupported client configuration schema");
  const Json* servers = document.find("mcpServers");
  // A missing mcpServers is fine and is created below, but one that is present and not an object,
  // null included, is refused rather than overwritten.
  if (servers != nullptr && !servers->is_object()) throw core::InvalidValue("Unsupported client configuration schema");

  core::JsonArray args{Json("-m"), Json("brindlecoast.service.relay"), Json("--url"), Json(std::string(url))};
  if (key_file && !key_file->empty()) {
    args.emplace_back("--key-file");
    // Made absolute because the client may start the relay from another working folder. Only the
    // path of the key file goes into the entry, not its content.
    args.emplace_back(fs::weakly_canonical(fs::absolute(*key_file)).string());
  }
  JsonObject entry;
  entry.set("command", Json(command ? *command : own_executable()));
  entry.set("args", Json(std::move(args)));
  const Json wanted(std::move(entry));

  if (servers != nullptr) {
    const Json* existing = servers->find("pelmora");
    // An equal entry passes, so installing the same settings twice is accepted. An empty one, such
    // as {}, counts as absent and is replaced. The truthy test comes first because it guards the
    // dereference.
    if (core::truthy(existing) && !(*existing == wanted)) {
      throw core::InvalidValue("Existing Pelmora profile differs; choose an explicit migration after review");
    }
  }
  JsonObject& top = document.as_object();
  if (top.find("mcpServers") == nullptr) top.set("mcpServers", Json::object());
  // Sets this one member only; the other servers and top-level settings stay in the document.
  top.find("mcpServers")->as_object().set("pelmora", wanted);

  JsonObject plan;
  plan.set("schema", Json(std::string(kSchema)));
  plan.set("path", Json(target.string()));
  plan.set("before_sha256", Json(checksum(bytes)));
  plan.set("before_exists", read.has_value());
  // The text as read, not the parsed document written out again, so rollback brings back the
  // original spacing and layout.
  plan.set("before", Json(std::move(*text)));
  plan.set("after", Json(core::dumps(document, indented(false)) + "\n"));
  plan.set("scope", Json(std::string(kScope)));
  plan.set("secrets_embedded", false);
  return Json(std::move(plan));
}

// The plan may be stale by now, so the file is read again and compared before anything is written.
// A missing file hashes as empty text, just as in preview.
Json install(const Json& plan) {
  const fs::path path = text_member(plan, "path");
  const std::optional<std::string> bytes = is_link(path) ? std::nullopt : read_config(path);
  if (is_link(path) || checksum(bytes.value_or("")) != text_member(plan, "before_sha256")) {
    throw core::InvalidValue("Configuration changed after preview");
  }
  const std::string& after = text_member(plan, "after");
  JsonObject manifest = plan.as_object();
  manifest.set("after_sha256", Json(checksum(after)));
  // The manifest lies beside the configuration: a.json gets a.json.pelmora-backup-, twelve hex
  // digits and .json.
  const fs::path manifest_path =
      path.parent_path() / (path.filename().string() + ".pelmora-backup-" + random_hex12() + ".json");
  // The manifest goes first. If it cannot be written the configuration is untouched, and once the
  // configuration has changed its way back is already on disk.
  atomic_write(manifest_path, one_line(Json(std::move(manifest))));
  atomic_write(path, after);
  JsonObject result;
  result.set("installed", Json(path.string()));
  result.set("rollback_manifest", Json(manifest_path.string()));
  result.set("scope", plan.at("scope"));
  return Json(std::move(result));
}

// Leaves the manifest in place. A second run is normally refused, since the restored file no
// longer has the checksum after_sha256.
Json rollback(const fs::path& manifest_path) {
  const std::optional<std::string> raw = read_config(manifest_path);
  if (!raw) {
    errno = ENOENT;
    os_error(manifest_path.string());
  }
  std::optional<std::string> text = core::text::decode_utf8(*raw);
  if (!text) throw core::InvalidValue("Rollback manifest is not valid UTF-8");
  const Json manifest = core::strict_loads(*text);
  if (!manifest.is_object()) throw core::InvalidValue("Rollback manifest must be a JSON object");
  const fs::path path = text_member(manifest, "path");
  const std::optional<std::string> current = is_link(path) ? std::nullopt : read_config(path);
  // A link or a missing file leaves current empty and is refused like an edited file, so later
  // changes by the user are not overwritten.
  if (!current || checksum(*current) != text_member(manifest, "after_sha256")) {
    throw core::InvalidValue("Configuration changed since install; preserve newer changes");
  }
  const Json& existed = manifest.at("before_exists");
  // Settled before the file is touched, because this value chooses between writing the old text
  // and deleting the file.
  if (!existed.is_bool()) throw core::InvalidValue("before_exists must be a boolean");
  if (existed.as_bool()) {
    atomic_write(path, text_member(manifest, "before"));
  } else if (::unlink(path.c_str()) != 0) {
    os_error(path.string());
  }
  return Json::object({{"restored", Json(path.string())}});
}

// Readers see either the old content or the new, never a part. The file ends with mode 0600,
// whatever mode the replaced one had.
void atomic_write(const fs::path& path, std::string_view raw) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  fs::create_directories(folder);
  // The temporary file sits in the destination's folder because rename cannot cross file systems.
  const fs::path temporary = folder / ("." + path.filename().string() + ".pelmora-" + random_hex12());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) os_error(temporary.string());
  std::exception_ptr failure;
  try {
    core::Descriptor file(fd);
    // The umask may have taken bits away; none were added.
    if (::fchmod(file.get(), 0600) != 0) os_error(temporary.string());
    std::size_t done = 0;
    // A write may take only part: if 60 of 100 bytes are accepted, done is 60 and the next call
    // offers the remaining 40.
    while (done < raw.size()) {
      const ssize_t n = ::write(file.get(), raw.data() + done, raw.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) os_error(temporary.string());
      done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
    if (::fsync(file.get()) != 0) os_error(temporary.string());
    // Closed by hand so that a late write error is noticed; release gives up ownership, so the
    // destructor does not close the number again.
    if (::close(file.release()) != 0) os_error(temporary.string());
    if (::rename(temporary.c_str(), path.c_str()) != 0) os_error(path.string());
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) os_error(folder.string());
    core::Descriptor directory(dir);
    // Syncing the folder makes the rename itself survive a crash.
    if (::fsync(directory.get()) != 0) os_error(folder.string());
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs on both paths, which is why the exception is held in failure and thrown again only
  // afterwards.
  remove_quietly(temporary);
  if (failure) std::rethrow_exception(failure);
}

// Returns 0 on success, 1 when an operation throws, 2 when --config or --url is missing, and
// otherwise the status of the parser or the relay.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The entry this program installs starts it with these two arguments.
  if (args.size() >= 2 && args[0] == "-m" && args[1] == "brindlecoast.service.relay") {
    return relay::main("pelmora-relay", std::vector<std::string>(args.begin() + 2, args.end()),
                       std::getenv("PELMORA_API_KEY"), out, err);
  }
  cli::Parser parser(cli::ParserSpec{
      .prog = "pelmora-setup",
      .description = "Install the Pelmora MCP relay into an MCP client's configuration, reversibly.",
      .options = {cli::OptionSpec{.names = {"--config"}, .help = "the MCP client's configuration file"},
                  cli::OptionSpec{.names = {"--url"}, .help = "the hosted service's MCP endpoint"},
                  cli::OptionSpec{.names = {"--key-file"}, .help = "file holding the API key"},
                  cli::OptionSpec{.names = {"--manifest"}, .help = "the manifest an install wrote (for rollback)"}},
      .positionals = {cli::PositionalSpec{.name = "action", .choices = {"preview", "install", "rollback"}}},
      .example = "pelmora-setup --config ~/.config/Claude/claude_desktop_config.json --url "
                 "https://pelmora.example/mcp --key-file key preview"});
  auto outcome = parser.parse(args);
  if (auto* exit = std::get_if<cli::ParseExit>(&outcome)) {
    out << exit->out;
    err << exit->err;
    return exit->status;
  }
  const cli::ParsedArgs& parsed = std::get<cli::ParsedArgs>(outcome);
  const std::string action = parsed.get("action").value_or("");
  const std::optional<std::string>& config = parsed.get("config");
  const std::optional<std::string>& url = parsed.get("url");
  try {
    Json result;
    if (action == "rollback") {
      const std::optional<std::string>& manifest = parsed.get("manifest");
      if (!manifest || manifest->empty()) throw core::InvalidValue("--manifest required");
      result = rollback(*manifest);
    } else {
      if (!config || config->empty() || !url || url->empty()) {
        err << parser.error("--config and --url required").err;
        return 2;
      }
      Json plan = preview(*config, *url, std::nullopt, parsed.get("key_file"));
      // An install makes its own fresh plan in the same run; it does not read the output of an
      // earlier preview.
      result = action == "install" ? install(plan) : std::move(plan);
    }
    out << core::dumps(result, indented(true)) << "\n";
    out.flush();
  } catch (const std::exception& failure) {
    err << "pelmora-setup: " << failure.what() << "\n";
    err.flush();
    return 1;
  }
  return 0;
}

}  // namespace brindlecoast::service::onboarding
