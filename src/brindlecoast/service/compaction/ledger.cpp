// The file ledger: each file's content as the stretch last knew it exactly.

#include <algorithm>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/compaction/summary.hpp"

namespace brindlecoast::service::compaction {

namespace {

using core::Json;
using core::JsonObject;

// The file a call names: the first file key holding a text; nothing when that
// text is empty or no key holds one.
std::optional<std::string> named_file(const JsonObject& args) {
  for (const std::string_view key : _FILE_KEYS) {
    const Json* value = args.find(key);
    // A key with a value of another kind is passed over and the next key is tried, whereas an
    // empty text ends the search.
    if (value == nullptr || !value->is_string()) continue;
    if (value->as_string().empty()) return std::nullopt;
    return value->as_string();
  }
  return std::nullopt;
}

// Compares the whole name with its capitals, unlike _action, which looks for hints inside it.
bool is_edit_tool(std::string_view name) {
  return std::find(_EDIT_TOOLS.begin(), _EDIT_TOOLS.end(), name) != _EDIT_TOOLS.end();
}

// Non-overlapping occurrences from the left; the empty text occurs before
// every character and at the end (Python's str.count).
std::size_t occurrences(std::string_view content, std::string_view old) {
  // "abc" gives 4, the same number of places where replaced inserts the new text.
  if (old.empty()) return core::text::length(content) + 1;
  std::size_t n = 0;
  // The search resumes behind each match, so "aa" occurs once in "aaa".
  for (std::size_t at = content.find(old); at != std::string_view::npos; at = content.find(old, at + old.size())) ++n;
  return n;
}

// Replaces the first occurrence, or all of them. With an empty old text and all set, "ab" and "-"
// give "-a-b-".
std::string replaced(std::string_view content, std::string_view old, std::string_view with, bool all) {
  std::string out;
  if (old.empty()) {
    // Python's str.replace with an empty old text: before every character
    // and at the end, or once at the start.
    if (!all) return std::string(with) + std::string(content);
    for (std::size_t pos = 0; pos < content.size();) {
      out.append(with);
      const std::size_t here = pos;
      // Moves pos over one whole character, so nothing is inserted between the bytes of a longer
      // one.
      core::text::next(content, pos);
      out.append(content.substr(here, pos - here));
    }
    out.append(with);
    return out;
  }
  std::size_t pos = 0;
  for (std::size_t at = content.find(old); at != std::string_view::npos; at = content.find(old, pos)) {
    out.append(content.substr(pos, at - pos));
    out.append(with);
    pos = at + old.size();
    if (!all) break;
  }
  // Copies what follows the last replacement; without a match pos is still 0 and the content comes
  // back unchanged.
  out.append(content.substr(pos));
  return out;
}

// The content after every edit, or nothing when one cannot be replayed
// exactly.
std::optional<std::string> replay(std::optional<std::string> current, const std::vector<const Json*>& edits) {
  // Each edit works on the outcome of the one before. An empty list hands current back as it came,
  // which may be nothing.
  for (const Json* edit : edits) {
    if (!current || !edit->is_object()) return std::nullopt;
    const Json* old = edit->find("old_string");
    const Json* with = edit->find("new_string");
    if (old == nullptr || !old->is_string() || with == nullptr || !with->is_string()) return std::nullopt;
    const bool all = core::truthy(edit->find("replace_all"));
    const std::size_t n = occurrences(*current, old->as_string());
    // Without replace_all the old text must occur exactly once: "x" in "x=1;x=2" is ambiguous and
    // ends the replay. An empty old text passes this test just on empty content, where it occurs
    // once.
    if (n == 0 || (!all && n != 1)) return std::nullopt;
    current = replaced(*current, old->as_string(), with->as_string(), all);
  }
  return current;
}

}  // namespace

// Moves the path to the end, so order runs from the least to the most recently touched and a
// repeated path is not listed twice. The argument must not refer into order, because the erase
// would invalidate it before the append.
void _Files::_touch(const std::string& path) {
  if (const auto at = std::find(order.begin(), order.end(), path); at != order.end()) order.erase(at);
  order.push_back(path);
}

// Counts characters, not bytes, and a text of exactly FILE_CHARS still fits.
bool _Files::within_file_chars(std::string_view content) {
  return core::text::length(content) <= static_cast<std::size_t>(FILE_CHARS);
}

// Takes over what one call says about its file. A failed call, or one that names no file, leaves
// the ledger as it was.
void _Files::see(std::string_view name, const JsonObject& args, std::string_view result, bool failed) {
  const std::optional<std::string> path = named_file(args);
  if (!path || failed) return;
  if (name == "Write") {
    // A Write whose content is not a text falls through to the tests below.
    const Json* content = args.find("content");
    if (content != nullptr && content->is_string()) {
      text[*path] = content->as_string();
      _touch(*path);
      return;
    }
  }
  if (name == "Edit" || name == "MultiEdit") {
    std::vector<const Json*> edits;
    bool readable = true;
    // Must live as long as edits, which points into it.
    std::optional<Json> whole;  // an Edit's arguments are its one edit
    if (name == "Edit") {
      edits.push_back(&whole.emplace(args));
    } else if (const Json* list = args.find("edits"); core::truthy(list)) {
      if (list->is_array()) {
        for (const Json& edit : list->as_array()) edits.push_back(&edit);
      } else {
        readable = false;  // edits that are not a list cannot be replayed
      }
    }
    // A file not known yet leaves current unset, and with that the replay yields nothing.
    const auto found = text.find(*path);
    std::optional<std::string> current;
    if (found != text.end()) current = found->second;
    if (readable) current = replay(std::move(current), edits);
    // After an edit that cannot be followed the stored text would be out of date, so it is
    // dropped. The erase does not touch order, so a path listed there may have no text.
    if (!readable || !current) {
      if (found != text.end()) text.erase(found);
      return;
    }
    text[*path] = *std::move(current);
    _touch(*path);
    return;
  }
  // Other edit tools are not replayed, so what was known of the file no longer holds.
  if (is_edit_tool(name)) {
    text.erase(*path);
    return;
  }
  // A read stores the text without _touch, so order is moved by writes and replayed edits alone.
  if (std::optional<std::string> content = _read_text(args, result)) text[*path] = *std::move(content);
}

std::optional<std::string> _read_text(const JsonObject& args, std::string_view result) {
  // Any of these keys set to something other than null means that the result may show just a part
  // of the file, which must not be stored as its content.
  for (const std::string_view key : {"offset", "limit", "view_range"}) {
    const Json* value = args.find(key);
    if (value != nullptr && !value->is_null()) return std::nullopt;
  }
  std::string body = patterns::replace_reminders(result, "");
  while (!body.empty() && body.back() == '\n') body.pop_back();
  std::string content;
  content.reserve(body.size());
  std::string_view rest = body;
  // Runs once per line, including a last line without a line feed. An empty line stays empty and
  // needs no gutter, but one other line without a gutter rejects the whole result, since it is
  // then no numbered listing of a file.
  for (bool first = true;; first = false) {
    const std::size_t feed = rest.find('\n');
    const std::string_view line = rest.substr(0, feed);
    if (!first) content += '\n';
    if (!line.empty()) {
      const std::optional<std::size_t> gutter = patterns::gutter(line);
      if (!gutter) return std::nullopt;
      content.append(line.substr(*gutter));
    }
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  return content;
}

// An input text is searched for patched paths first. Otherwise _target supplies the text, so a
// patch inside a command is found as well.
std::vector<std::string> _patched_files(const JsonObject& args) {
  const Json* input = args.find("input");
  if (input != nullptr && input->is_string()) return patterns::patch_paths(input->as_string());
  return patterns::patch_paths(_target(args));
}

}  // namespace brindlecoast::service::compaction
