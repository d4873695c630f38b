/*
 * Produces the configuration text for each supported client and the text conversions that the
 * other command files print through. Paths are handled as raw bytes while the system calls need
 * them and are decoded again, with undecodable bytes kept as lone surrogates, before they enter
 * JSON. A root folder is made absolute, then has its links resolved, and only then is normalised
 * as text; normalising earlier would let ".." cancel a link name instead of climbing out of its
 * target.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/cli.hpp"
#include "brindlecoast/service/cli/internal.hpp"

namespace brindlecoast::service::cli {

namespace {

using core::Json;

// ---- Paths -------------------------------------------------------------------
// The root is resolved as Python's os.path.realpath does it without strict
// mode: components left to right, a symbolic link replaced by its target as
// soon as it is met (so a later ".." climbs out of the target), a component
// that does not exist kept as it is, and a link loop left unresolved.

std::string join_path(const std::string& a, std::string_view b) {
  if (!b.empty() && b[0] == '/') return std::string(b);
  if (a.empty() || a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

std::pair<std::string, std::string> split_path(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t cut = slash == std::string::npos ? 0 : slash + 1;
  std::string head = path.substr(0, cut);
  std::string tail = path.substr(cut);
  // A head made only of slashes is the root and keeps them: "/a" splits into "/" and "a", while
  // "/a/b" gives "/a" and "b".
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return {head, tail};
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target silently and adds no terminator, so a result that fills the
    // buffer may be incomplete. The buffer doubles, 256 to 512 and on, until there is room to
    // spare.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

using Seen = std::map<std::string, std::optional<std::string>>;

// Resolves rest on top of the already resolved path; the flag is false once a link loop is met. In
// seen, a missing entry is a link not met yet, an empty one is still being resolved further up the
// recursion, and a filled one holds its final path. With /a/l linking to /x/y, "/a/l/.." becomes
// "/x/y" and then "/x".
std::pair<std::string, bool> join_real(std::string path, std::string_view rest, Seen& seen) {
  // An absolute link target discards the directory the link was found in.
  if (!rest.empty() && rest[0] == '/') {
    rest.remove_prefix(1);
    path = "/";
  }
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!path.empty()) {
        auto [head, tail] = split_path(path);
        // A path already ending in ".." cannot be shortened, so another ".." is added. At the
        // root, split_path returns "/" as the head, so the path stays there.
        path = tail == ".." ? join_path(join_path(head, ".."), "..") : head;
      } else {
        path = "..";
      }
      continue;
    }
    std::string candidate = join_path(path, name);
    struct stat st {};
    // lstat looks at the link itself, not at what it points to. When it fails, as for a name that
    // does not exist, the component is kept like an ordinary one.
    bool is_link = ::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    std::optional<std::string> target = is_link ? read_link(candidate) : std::nullopt;
    if (!target) {
      path = std::move(candidate);
      continue;
    }
    auto known = seen.find(candidate);
    if (known != seen.end()) {
      if (known->second) {
        path = *known->second;
        continue;
      }
      return {join_path(candidate, rest), false};  // a link loop
    }
    // This mark must be set before the recursion: a link that leads back to itself finds the empty
    // entry and stops, where otherwise the recursion would not end.
    seen[candidate] = std::nullopt;
    // A relative target starts from the directory that holds the link, hence path and not
    // candidate.
    auto [resolved, ok] = join_real(path, *target, seen);
    // The rest is appended unresolved. If it is empty this leaves a trailing slash, which
    // normalize_absolute removes.
    if (!ok) return {join_path(resolved, rest), false};
    path = resolved;
    seen[candidate] = path;
  }
  return {path, true};
}

// Collapses repeated slashes, "." and ".." of an absolute path and drops a
// trailing slash.
std::string normalize_absolute(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped. "/a//b/../c/" ends up as the
      // parts a and c, giving "/a/c".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += "/";
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string working_directory() {
  std::string buffer(256, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE only means the buffer is too small; other errors would repeat forever if retried.
    if (errno != ERANGE) throw core::IoFailure("cannot determine the working directory");
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(buffer.find('\0'));
  return buffer;
}

// Expects a non-empty root, which client_config checks; an empty one would resolve to the working
// directory.
std::string resolve_root(std::string_view root) {
  std::string raw = to_os_bytes(root);
  std::string absolute = !raw.empty() && raw[0] == '/' ? raw : join_path(working_directory(), raw);
  Seen seen;
  std::string resolved = join_real("", absolute, seen).first;
  return core::text::decode_utf8_surrogateescape(normalize_absolute(resolved));
}

std::string executable_path() {
  std::optional<std::string> path = read_link("/proc/self/exe");
  if (!path) throw core::IoFailure("cannot determine the running executable");
  return core::text::decode_utf8_surrogateescape(*path);
}

// ---- Text forms ------------------------------------------------------------

core::DumpOptions indented() {
  core::DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = true;
  options.item_separator = ",";
  options.key_separator = ": ";
  return options;
}

// Used for a TOML value: the JSON escapes for quotes and backslashes mean the same in a TOML basic
// string.
std::string compact_string(const std::string& text) {
  core::DumpOptions options;
  options.ensure_ascii = true;
  options.item_separator = ", ";
  options.key_separator = ": ";
  return core::dumps(Json(text), options);
}

// Tests ASCII ranges directly, independent of the locale; the bytes of non-ASCII characters fail
// and force quoting.
bool shell_safe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

std::string shell_quote(std::string_view text) {
  if (text.empty()) return "''";
  bool safe = true;
  for (char c : text) safe = safe && shell_safe(c);
  if (safe) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, a double-quoted ' is
      // added and a new one opened: it's becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

std::string indented_json(const Json& value) { return core::dumps(value, indented()); }

std::string to_os_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = core::text::next(text, pos);
    // U+DCE9 becomes the byte 0xE9. The range starts at 0xDC80 because bytes below 0x80 are ASCII
    // and always decode.
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      out.push_back(static_cast<char>(cp - 0xDC00));
    } else if (core::text::is_surrogate(cp)) {
      core::text::append(out, core::text::kReplacement);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::string client_config(std::string_view client, std::string_view url, std::optional<std::string_view> root) {
  std::string base(url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (client == "codex") {
    // Only the name of the environment variable is written, so the key itself does not appear in
    // the output.
    return "model_provider = \"pelmora\"\n"
           "\n"
           "[model_providers.pelmora]\n"
           "name = \"Pelmora\"\n"
           "base_url = " +
           compact_string(base + "/v1") +
           "\n"
           "wire_api = \"responses\"\n"
           "requires_openai_auth = true\n"
           "env_http_headers = { \"x-pelmora-key\" = \"PELMORA_API_KEY\" }\n";
  }
  if (client == "claude-code") {
    // The base goes in without "/v1". The ${PELMORA_API_KEY} part is literal here and is expanded
    // by the shell that runs the export.
    return "export ANTHROPIC_BASE_URL=" + shell_quote(base) +
           "\n"
           "export ANTHROPIC_CUSTOM_HEADERS=\"x-pelmora-key: ${PELMORA_API_KEY}\"\n";
  }
  if (client == "claude-desktop") {
    // run recognises these two words only at the very start of the arguments, so they must stay
    // first and match its spelling; what follows them goes to mcp::main.
    Json args = Json::array({"-m", "brindlecoast.service.mcp"});
    if (root && !root->empty()) {
      args.as_array().emplace_back("--root");
      // Written as an absolute path, so its meaning does not depend on the directory the server is
      // later started in.
      args.as_array().emplace_back(resolve_root(*root));
    }
    Json server = Json::object({{"command", Json(executable_path())}, {"args", std::move(args)}});
    Json config = Json::object({{"mcpServers", Json::object({{"pelmora", std::move(server)}})}});
    return indented_json(config) + "\n";
  }
  if (client == "chatgpt") {
    Json config = Json::object(
        {{"remote_mcp_url", Json(base + "/mcp/")},
         {"authentication", "OAuth via configured external identity provider"},
         {"scope", "Only invoked tools and connected resources; does not intercept ordinary ChatGPT conversations."}});
    return indented_json(config) + "\n";
  }
  throw core::InvalidValue("Unknown client");
}

}  // namespace brindlecoast::service::cli
