#pragma once
// The summary builder's parts, for the module's own sources and its tests:
// the pattern matchers, the history event stream, tool output as a person
// reads it, the file ledger and the state of one build.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/compaction.hpp"

namespace brindlecoast::service::compaction {

// The module's patterns as hand-written matchers: they run on outside text, so
// each is linear in its subject. They keep Python's re semantics: \s, \d and
// \w are core::pychars' sets, "." stops only at a line feed, and a
// case-insensitive letter also matches what Python's re folds onto it (the
// Kelvin sign for "k", the dotted and dotless I for "i", the long s for "s").
namespace patterns {

// "<system-reminder>.*?</system-reminder>", dot matching line breaks: every
// complete element replaced by `with`.
std::string replace_reminders(std::string_view text, std::string_view with);
// The injected-context pattern, matched at the start of `text` only.
bool injected(std::string_view text);
// The instruction-word pattern, found anywhere.
bool constraint(std::string_view text);
// "(?im)^.*\b(error|exception|...)\b.*$": the lines (between line feeds) that
// hold one of the words whole, at most `most` of them, in order.
std::vector<std::string_view> error_lines(std::string_view text, std::size_t most);
// The exit-status pattern: group 1 of its first match read as Python's int()
// reads it, in decimal ("-0" and "007" give "0" and "7"); of any length.
std::optional<std::string> exit_status(std::string_view text);
// "^ *\d+[\t→]" at the start of `line`: the byte length of the gutter.
std::optional<std::size_t> gutter(std::string_view line);
// "<summary>(.*?)</summary>", dot matching line breaks: group 1 of the first
// match.
std::optional<std::string_view> summary_element(std::string_view text);
// "</?[A-Za-z][\w-]*[^>]{0,80}>": every tag replaced with one blank.
std::string replace_tags(std::string_view text);
// "(?m)^\*\*\* (?:Update|Add|Delete) File: (.+)$": group 1 of every match.
std::vector<std::string> patch_paths(std::string_view text);

}  // namespace patterns

// Python's str() of a value: a text itself, "True", "False", "None", a
// number's decimal form or lexeme, the wire form of anything else.
std::string value_text(const core::Json& value);

// ---- History events ------------------------------------------------------------

// A tool result joined with the call it answers.
struct ToolResult {
  // Nothing when the call is not in the stretch.
  std::optional<std::string> name;
  core::JsonObject args;
  std::string text;
  bool error = false;
};

struct Event {
  enum class Kind { previous, human, notice, note, result };
  Kind kind;
  // The payload of every kind but `result`.
  std::string text;
  ToolResult result;
};

// The stretch as events, in history order. "messages" selects the Messages
// reading, any other shape the Responses reading.
std::vector<Event> _events(std::span<const core::Json> items, std::string_view shape);
// What a call acted on: a file, a command line, a pattern, a query, a URL, or
// its input; empty when nothing names one.
std::string _target(const core::JsonObject& args);
// The kind of a tool in plain words ("read", "edit", "search", "run"), or its
// own name; "tool" without one.
std::string _action(std::optional<std::string_view> name);

// ---- Tool output -----------------------------------------------------------------

struct Plain {
  // What a person reads: one-line command records unwrapped, an exit line
  // before a failed one's output.
  std::string readable;
  // Where errors are sought: a record that exited with 0 contributes nothing.
  std::string scan;
};
Plain _plain(std::string_view text);

// ---- File ledger -----------------------------------------------------------------

// Each file's content as the stretch last knew it exactly: a whole read, then
// every exact-string edit replayed. A file whose edits cannot be replayed is
// dropped, never shown approximately.
class _Files {
 public:
  void see(std::string_view name, const core::JsonObject& args, std::string_view result, bool failed);
  // At most FILES_SHOWN files of `edited` whose content is at most FILE_CHARS
  // characters, the most recently changed first.
  template <typename Contains>
  std::vector<std::pair<std::string, std::string>> shown(Contains&& edited) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto it = order.rbegin(); it != order.rend() && out.size() < static_cast<std::size_t>(FILES_SHOWN); ++it) {
      if (!edited(*it)) continue;
      const auto found = text.find(*it);
      if (found == text.end() || !within_file_chars(found->second)) continue;
      out.emplace_back(*it, found->second);
    }
    return out;
  }

  // Path -> content; looked up only, never walked (`order` gives the order).
  std::unordered_map<std::string, std::string> text;
  // Paths by their last write or replay, oldest first, each once.
  std::vector<std::string> order;

 private:
  void _touch(const std::string& path);
  static bool within_file_chars(std::string_view content);
};

// A tool result's own text: without the reminder elements the client itself
// appended at its end (and the white space between them), which say nothing
// about what the tool returned. A reminder inside the result stays.
std::string_view _own_output(std::string_view text);

// The whole content a read returned, its line-number gutter removed; nothing
// for a partial read or one not recognised.
std::optional<std::string> _read_text(const core::JsonObject& args, std::string_view text);
// The paths a patch names (update, add and delete lines), repeats kept.
std::vector<std::string> _patched_files(const core::JsonObject& args);

// ---- One build -------------------------------------------------------------------

// A mapping that keeps its keys in first-insertion order.
template <typename V>
class Ordered {
 public:
  V& operator[](const std::string& key) {
    const auto [it, added] = where_.try_emplace(key, items_.size());
    if (added) items_.emplace_back(key, V{});
    return items_[it->second].second;
  }
  const V* find(std::string_view key) const {
    const auto it = where_.find(std::string(key));
    return it == where_.end() ? nullptr : &items_[it->second].second;
  }
  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  const std::vector<std::pair<std::string, V>>& items() const noexcept { return items_; }
  std::vector<std::pair<std::string, V>>&& release() && { return std::move(items_); }

 private:
  std::vector<std::pair<std::string, V>> items_;
  std::unordered_map<std::string, std::size_t> where_;
};

// The state of one call of summarize, shared by the archive operations and
// the assembly of the message.
class Build {
 public:
  Build(std::string_view shape, std::optional<std::string_view> target, bool expand_loop, const Features& features);

  void gather(std::span<const core::Json> items, const std::vector<std::string>& given_previous);
  // The opening paragraph, the carried summaries, the rendered messages and
  // the first counts; then the message fitted to the budget.
  void finish(std::int64_t first_turn, std::int64_t last_turn);

  std::string archive(std::string_view text);
  std::string human(std::size_t i, std::string_view text, std::size_t limit = HUMAN_CHARS);
  std::string chunks(std::span<const std::string> texts);
  std::vector<std::string> tail(std::span<const std::string> lines, std::int64_t n, std::string_view what);
  std::int64_t index_room();
  void fit_index(std::int64_t room);
  std::string assemble();

  std::string shape;
  std::string reader;
  bool expand_loop = false;
  Features features;

  std::vector<std::string> humans, notes, notices, previous, reports, read, index;
  std::optional<std::string> pending;
  Ordered<std::int64_t> edited;
  Ordered<std::vector<std::string>> edits;
  std::vector<std::optional<std::string>> error_slots;  // `errors` while gathering
  std::vector<std::string> errors;
  std::unordered_map<std::string, std::size_t> failing;
  Ordered<std::string> stored;
  _Files files;
  std::int64_t results = 0;
  std::vector<std::string> out;
  std::string carried;
  std::vector<std::string> said;
  Ordered<std::int64_t> show;
  std::int64_t budget = SUMMARY_CHARS;
  std::string text;
  // Assemblies made, for the bound the fitting keeps.
  int assemblies = 0;

 private:
  // Takes the result's text when it goes to a handle.
  void see_result(ToolResult& result);
  std::vector<std::string> notice_lines;
  std::unordered_set<std::string> error_seen;
};

}  // namespace brindlecoast::service::compaction
