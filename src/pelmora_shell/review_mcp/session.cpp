// The review server's session: path confinement, file reads, the tally,
// shortening, read_code and expand; and the server itself.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/rooted.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/mcp_core.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "pelmora_shell/home.hpp"
#include "pelmora_shell/review_mcp.hpp"
#include "pelmora_shell/review_mcp/text.hpp"

namespace pelmora_shell::review_mcp {

namespace core = brindlecoast::core;
namespace elision = brindlecoast::service::optimizer::code_elision;
namespace mcp_core = brindlecoast::service::mcp_core;
namespace fs = std::filesystem;

// build_server hands this to the server. The tool names in it must match the names registered
// there.
const std::string_view INSTRUCTIONS =
    "Pelmora review tools. To review a pull request or a commit, call review_context first, instead of git diff, "
    "git show, gh pr diff or reading the changed files: it returns the diff, the changed functions in full, the "
    "tests that cover them and the project's rules in one call, so most reviews need nothing else. For more code, "
    "call read_code (naming the functions you need) rather than reading whole files. Text marked pelmora:body h=... "
    "is kept exactly; expand returns it.";

// ---- Text ---------------------------------------------------------------------

std::string text_of(std::string_view bytes) {
  const std::string decoded = core::text::decode_utf8_replace(bytes);
  // The common case without a carriage return needs no second copy loop.
  if (decoded.find('\r') == std::string::npos) return decoded;
  std::string out;
  out.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] != '\r') {
      out.push_back(decoded[i]);
      continue;
    }
    out.push_back('\n');
    // Skips the "\n" of a pair, so "a\r\nb" gives one line break, while a lone "\r" has already
    // become one.
    if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
  }
  return out;
}

std::size_t chars(std::string_view text) noexcept { return core::text::length(text); }

std::string_view first_chars(std::string_view text, std::size_t count) noexcept {
  // Cuts at a code point boundary, never inside a multi-byte character. The result is a view into
  // `text` and lives no longer than it does.
  return text.substr(0, core::text::byte_offset(text, count));
}

// ---- Session --------------------------------------------------------------------

namespace {

// Absolute, links and ".." resolved as far as the path exists.
fs::path resolved(const fs::path& path) {
  // Uses the error_code overloads so that a failing lookup does not throw; the path is then only
  // normalised as text, without links being followed.
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) return path.lexically_normal();
  fs::path out = fs::weakly_canonical(absolute, error);
  if (error) return absolute.lexically_normal();
  return out;
}

// `path` relative to `root` by components, or nothing when it lies outside.
std::optional<std::vector<std::string>> below(const fs::path& root, const fs::path& path) {
  // Compares whole components, so "/repo2/a" is not below "/repo" although the strings share a
  // prefix. For root "/repo" and path "/repo/src/a.py" the result is {"src", "a.py"}; for the root
  // itself it is an empty list, not nullopt. Both paths should be resolved first, since ".." is
  // not interpreted here.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *r != *p) return std::nullopt;
  }
  std::vector<std::string> parts;
  for (; p != path.end(); ++p) {
    if (!p->empty()) parts.push_back(p->string());
  }
  return parts;
}

}  // namespace

fs::path tally_path() {
  const char* home = std::getenv("PELMORA_HOME");
  // An empty PELMORA_HOME counts as unset.
  const fs::path folder = home != nullptr && *home != '\0' ? fs::path(home) : home::user_home() / ".pelmora";
  return folder / "mcp-tally.jsonl";
}

// The root is resolved once here because _safe compares it with resolved targets; a root given
// through a link would otherwise match none of its own files.
Session::Session(const fs::path& root, std::optional<fs::path> tally)
    : root_(resolved(root)), tally_(tally ? *tally : tally_path()) {}

// Appends one JSON line per tool call. It is noexcept and swallows every failure, so callers may
// use it just before returning their result.
void Session::_record(std::string_view tool, std::size_t returned, std::size_t baseline) noexcept {
  try {
    std::error_code error;
    if (tally_.has_parent_path()) fs::create_directories(tally_.parent_path(), error);
    // Without its folder the file could not be opened, so the line is dropped.
    if (error) return;
    const double now =
        brindlecoast::core::system_clock().wall();
    // The baseline is raised to at least the returned size: 900 characters returned against a
    // baseline of 700 are logged as 900 and 900, so a call never shows a negative saving.
    core::Json line = core::Json::object({{"t", core::Json(now)},
                                           {"tool", core::Json(std::string(tool))},
                                           {"returned_chars", core::Json(static_cast<std::int64_t>(returned))},
                                           {"baseline_chars",
                                            core::Json(static_cast<std::int64_t>(std::max(baseline, returned)))}});
    core::DumpOptions form;
    form.ensure_ascii = true;
    form.item_separator = ", ";
    form.key_separator = ": ";
    // One line, one write on a descriptor opened for appending: lines of
    // several servers sharing the file never interleave.
    const std::string text = core::dumps(line, form) + "\n";
    const int fd = ::open(tally_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
  } catch (...) {
    // The tally never changes a tool's result.
  }
}

// Turns a path given by the caller into a resolved one that was a regular file below the root at
// the time of the check, or throws InvalidValue. The message repeats the path as given, not the
// resolved one.
fs::path Session::_safe(std::string_view path) const {
  const auto refuse = [&]() { return core::InvalidValue(std::string(path) + ": not a file in this repository"); };
  // The system calls end a path at the first NUL, so the file opened could differ from the name
  // checked.
  if (path.find('\0') != std::string_view::npos) throw refuse();
  // An absolute `path` replaces the root in this join, and ".." or links may lead out of it; that
  // is why the test below runs on the resolved result.
  const fs::path target = resolved(root_ / fs::path(std::string(path)));
  if (!below(root_, target)) throw refuse();
  std::error_code error;
  // A missing file or a failed lookup yields false here and is refused like a folder.
  if (!fs::is_regular_file(target, error)) throw refuse();
  return target;
}

// Opens `target` anew from the root instead of relying on the earlier check by _safe, and reports
// failures as IoFailure, which callers must tell apart from the InvalidValue of a refused path.
std::string Session::read_text(const fs::path& target) const {
  const std::optional<std::vector<std::string>> parts = below(root_, target);
  // An empty list means the target is the root folder itself, which leaves no component to open.
  if (!parts || parts->empty()) throw core::IoFailure(target.string() + ": not inside the repository");
  // Component by component without following a link: a folder swapped for
  // a link after _safe looked fails here instead of leading outside.
  const core::Descriptor fd = core::open_below(root_.string(), *parts);
  // Asks the open descriptor, not the name, so the type and size belong to the very file that is
  // read.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw core::IoFailure(target.string() + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw core::IoFailure(target.string() + ": not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // With O_NONBLOCK cleared, reads wait for data instead of failing with EAGAIN.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // The cap is the largest size_t, so the length of a file is not limited at this point; callers
  // shorten the text afterwards.
  return text_of(core::read_capped(fd.get(), std::numeric_limits<std::size_t>::max(), target.string(),
                                   static_cast<std::size_t>(info.st_size)));
}

// Only a refusal by _safe becomes nullopt. A file that passes the check but then fails to open or
// read still throws IoFailure, which review_context catches in its search for tests.
std::optional<std::string> Session::read_if_safe(std::string_view path) const {
  fs::path target;
  try {
    target = _safe(path);
  } catch (const core::InvalidValue&) {
    return std::nullopt;
  }
  return read_text(target);
}

// Replaces function bodies by handles, except those in `wanted` or containing a line of `touched`.
// The text comes back whole when the language is unknown, the file is small, the parse fails or
// nothing was elided.
std::string Session::_shorten(std::string_view rel, const std::string& text, const std::set<std::string>& wanted,
                              const std::set<std::string>& touched) {
  const std::optional<std::string> language = elision::language_for_path(rel);
  if (!language) return text;
  // Counts newlines, so a last line without one is not included.
  if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < SMALL_FILE_LINES) return text;
  elision::Elided elided;
  try {
    elided = elision::elide(text, wanted, *language);
  } catch (const core::InvalidValue&) {
    return text;
  } catch (const core::RecursionExhausted&) {
    return text;
  }
  if (elided.table.empty()) return text;
  std::vector<std::string> chosen;
  for (const elision::Elision& body : elided.table) {
    const bool hit = std::any_of(touched.begin(), touched.end(), [&](const std::string& line) {
      // A plain substring search: one touched line found in the body is enough to keep all of it.
      return body.original.find(line) != std::string::npos;
    });
    if (hit) {
      chosen.push_back(body.handle);
    } else {
      // Only bodies that stay hidden are stored. The table belongs to the session and is what
      // expand searches, so a handle keeps working in later calls.
      tables_[body.handle] = body.original;
    }
  }
  if (chosen.empty()) return elided.skeleton;
  // Puts the chosen bodies back into the skeleton; the others remain as handles.
  return elision::recover(elided.skeleton, elided.table, chosen);
}

std::string Session::read_code(std::string_view path, std::string_view functions) {
  const fs::path target = _safe(path);
  std::set<std::string> wanted;
  std::size_t pos = 0;
  // Using <= gives an empty list one pass, whose empty name is dropped. For "load, save" the first
  // comma is at 4 and the second name runs from 5 to the end at 10; pos then becomes 11 and the
  // loop stops.
  while (pos <= functions.size()) {
    std::size_t comma = functions.find(',', pos);
    if (comma == std::string_view::npos) comma = functions.size();
    const std::string_view name = core::pychars::strip(functions.substr(pos, comma - pos));
    if (!name.empty()) wanted.emplace(name);
    pos = comma + 1;
  }
  const std::string text = read_text(target);
  // Taken from the resolved target, so the language is chosen by the real file's name and not by
  // that of a link to it.
  const std::string rel = target.lexically_relative(root_).generic_string();
  std::string result = _fit(_shorten(rel, text, wanted), READ_CODE_TOKENS, wanted);
  // The baseline is the whole file, which is what a plain read would have returned.
  _record("read_code", chars(result), chars(text));
  return result;
}

// Returns the stored bodies in the order asked for, each under a "--- handle" line. An unknown
// handle is reported in its place and does not stop the others.
std::string Session::expand(const std::optional<std::vector<std::string>>& handles) {
  std::string out;
  bool any = false;
  if (handles) {
    for (const std::string& given : *handles) {
      // Handles may be pasted with the brackets around them, so "[h1]" is looked up as "h1".
      std::string_view handle = core::pychars::strip(given);
      while (!handle.empty() && (handle.front() == '[' || handle.front() == ']')) handle.remove_prefix(1);
      while (!handle.empty() && (handle.back() == '[' || handle.back() == ']')) handle.remove_suffix(1);
      if (any) out += '\n';
      any = true;
      out += "--- ";
      out += handle;
      const auto found = tables_.find(std::string(handle));
      if (found != tables_.end()) {
        out += '\n';
        out += found->second;
      } else {
        out += ": unknown handle";
      }
    }
  }
  // Covers both a missing list and an empty one.
  if (!any) out = "(no handles given)";
  const std::size_t length = chars(out);
  // Returned and baseline are equal because expanded text is exact and saves nothing.
  _record("expand", length, length);
  return out;
}

// ---- The server -------------------------------------------------------------------

namespace {

// Null becomes nullopt and an empty array an empty list; review_context and expand treat the two
// alike.
std::optional<std::vector<std::string>> string_list(const core::Json& value) {
  if (value.is_null()) return std::nullopt;
  std::vector<std::string> out;
  for (const core::Json& item : value.as_array()) out.push_back(item.as_string());
  return out;
}

std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    // The separator is a newline and eight spaces, which indents the later lines of a tool
    // description.
    if (!out.empty()) out += "\n        ";
    out += part;
  }
  return out;
}

}  // namespace

std::unique_ptr<mcp_core::Server> build_server(const fs::path& root) {
  // The handlers share this one session, and each holds a shared_ptr that keeps it alive. Sharing
  // is required: expand can only find handles that review_context or read_code stored in the same
  // object.
  auto session = std::make_shared<Session>(root);
  auto server = std::make_unique<mcp_core::Server>("pelmora", std::string(INSTRUCTIONS));
  using mcp_core::Kind;
  using mcp_core::Param;
  server->add(mcp_core::sync_tool(
      "review_context",
      lines({"Start any code review here, instead of git diff / git show / gh pr diff / reading the changed files:",
             "commits, diffstat, the diff, each changed file (changed functions in full, others as signatures),",
             "tests that mention the changed code, and the project's rules -- in one call.",
             "base: a ref to compare against (default: the pull request's base branch).",
             "files: only these paths (for a large change, a few files at a time)."}),
      {Param::optional("base", Kind::String, core::Json("")),
       Param::optional("files", Kind::StringList, core::Json())},
      {}, [session](const core::JsonObject& args, const mcp_core::CallContext&) -> mcp_core::ToolResult {
        // The result of find is dereferenced directly, so the name must match a Param declared
        // above.
        const std::string& base = args.find("base")->as_string();
        // An empty base, the declared default, is passed on as nullopt so that base_ref picks the
        // base itself.
        return core::Json(session->review_context(base.empty() ? std::nullopt : std::optional<std::string>(base),
                                                  string_list(*args.find("files"))));
      }));
  server->add(mcp_core::sync_tool(
      "read_code",
      lines({"A source file with the named functions (comma-separated) in full and the others as signatures.",
             "Small files come back whole."}),
      {Param::required("path", Kind::String), Param::optional("functions", Kind::String, core::Json(""))}, {},
      [session](const core::JsonObject& args, const mcp_core::CallContext&) -> mcp_core::ToolResult {
        return core::Json(session->read_code(args.find("path")->as_string(), args.find("functions")->as_string()));
      }));
  server->add(mcp_core::sync_tool(
      "expand", "The exact original text behind [elided ...] handles from review_context or read_code.",
      {Param::required("handles", Kind::StringList)}, {},
      [session](const core::JsonObject& args, const mcp_core::CallContext&) -> mcp_core::ToolResult {
        return core::Json(session->expand(string_list(*args.find("handles"))));
      }));
  return server;
}

int main(const std::vector<std::string>& argv) {
  // The first argument names the repository root; when it is missing or empty, the working folder
  // is used.
  const fs::path root = !argv.empty() && !argv.front().empty() ? fs::path(argv.front()) : fs::current_path();
  std::unique_ptr<mcp_core::Server> server = build_server(root);
  return mcp_core::serve_stdio(*server);
}

}  // namespace pelmora_shell::review_mcp
