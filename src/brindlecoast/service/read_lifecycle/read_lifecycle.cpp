/*
 * Works out which file reads in a conversation a later message has read again or edited. plan_of
 * drives it: call_actions maps call identifiers to actions and paths, slots_of lists the result
 * texts, and touches grouped by resolved path connect the two. Tool names settle many calls, while
 * shell commands and patches go through strict parsers that give nothing for forms they do not
 * know. Slots and entries point into the caller's message list, which must stay alive and keep its
 * structure while they are used. working_directory stands apart; its result can be passed to plan.
 */
#include "brindlecoast/service/read_lifecycle.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <type_traits>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/standalone/codec/own_words.hpp"
#include "brindlecoast/standalone/codec/transform.hpp"

namespace brindlecoast::service::read_lifecycle {

using core::InvalidValue;
using core::Json;
using core::JsonArray;
using core::JsonObject;
namespace pychars = core::pychars;

namespace {

constexpr std::array<std::string_view, 6> kEditHints = {"edit", "write", "update", "create", "str_replace",
                                                        "apply_patch"};
// Serves both as the hint looked for in tool names and as the action value that call_actions
// stores and plan_of compares.
constexpr std::string_view kReadHint = "read";
// Earlier names win, so "path" is preferred where a call has several of these.
constexpr std::array<std::string_view, 5> kPathKeys = {"path", "file", "filename", "file_path", "filePath"};
// Shell reads borrow these names: sed and head fill "start_line" and "end_line", a plain tail
// fills "start". A key that is not listed here is ignored when ranges are compared.
constexpr std::array<std::string_view, 7> kRangeKeys = {"offset", "limit", "start_line", "end_line",
                                                        "view_range", "start", "end"};
// The range stored for a shell read has none of these, so it can match only a read that has no
// version or a null one.
constexpr std::array<std::string_view, 3> kVersionKeys = {"revision", "ref", "commit"};

// A user who asks about earlier states of files keeps every read.
// Word boundaries follow Python's word characters, not PCRE2's.
const core::Regex& history_wording() {
  // The pattern is assembled once, on the first call. "rollback?" matches, "rollbacks" does not,
  // because a word character follows.
  static const core::Regex pattern = [] {
    const std::string word = core::pychars::pcre2_word_class();
    return core::Regex("(?<!" + word + ")(?:compare|diff|previous|earlier|historical|history|rollback|original version)(?!" +
                           word + ")",
                       core::RegexFlags{.caseless = true});
  }();
  return pattern;
}

// A result that reports a failed or partial read touches nothing. "^" is the
// start of the whole text only.
const core::Regex& failed_read() {
  static const core::Regex pattern("(?:^error:|file not found|no such file|output truncated|lines omitted)",
                                   core::RegexFlags{.caseless = true});
  return pattern;
}

// substr shortens itself when the text is shorter than the prefix, so no length check is needed.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Leaves out the line feed, which is why the loops that use it advance by the line's size plus
// one. Without a line feed the whole text is the line.
std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// Codex heads every tool output with "Key: value" lines up to "Output:": an
// apply_patch result with "Exit code: N", a command's with "Chunk ID: ..."
// and "Process exited with code N", or "Process running with session ID N"
// while the command still runs. A non-zero exit, a command still running or
// output cut short ("... tokens truncated ...") is no complete read and no
// applied edit, although its wording may name no failure.
bool header_reports_failure(std::string_view text) {
  // The label is 11 characters long: "Exit code: 0" leaves "0" and is no failure, "Exit code: 127"
  // is one. This form is decided here, without the truncation test at the end.
  if (starts_with(text, "Exit code: ")) return pychars::strip(first_line(text).substr(11)) != "0";
  // Text with neither heading makes no statement here and is left to the wording test in
  // failed_read.
  if (!starts_with(text, "Chunk ID: ")) return false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view line = first_line(text.substr(at));
    // Ends the header, so that a command's own output containing "Process running" is not taken
    // for its state.
    if (line == "Output:") break;
    if (starts_with(line, "Process running")) return true;
    if (starts_with(line, "Process exited with code ")) {
      // A zero code does not return at once, because the output may still have been cut short,
      // which the last line checks.
      if (pychars::strip(line.substr(25)) != "0") return true;
    }
    // On a last line without a line feed this goes one past the end, and the loop condition stops
    // before substr could throw.
    at += line.size() + 1;
  }
  return text.find("tokens truncated") != std::string_view::npos;
}

bool reports_failure(std::string_view text) { return failed_read().contains(text) || header_reports_failure(text); }

const JsonObject& empty_object() {
  static const JsonObject empty;
  return empty;
}

// Accepts the null that find gives for an absent member, so callers can pass a lookup straight in.
bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

// An absent member counts as falsy, so a result without "is_error" is taken as successful.
bool falsy_member(const JsonObject& object, std::string_view name) {
  const Json* value = object.find(name);
  return value == nullptr || !truthy(*value);
}

// The identifier's lookup key; an array or object cannot be one.
std::optional<std::string> id_key(const Json* id) { return standalone::codec::call_id_key(id); }

template <class Array>
using ObjectOf = std::conditional_t<std::is_const_v<Array>, const JsonObject, JsonObject>;

// Gives the slots in ascending message order, with `index` counted from the start of the whole
// list. The template exists so that the const and the mutable list go through the same selection.
template <class Array>
std::vector<BasicSlot<ObjectOf<Array>>> slots_of(Array& messages, std::size_t start) {
  using Object = ObjectOf<Array>;
  std::vector<BasicSlot<Object>> out;
  for (std::size_t index = start; index < messages.size(); ++index) {
    auto& item = messages[index];
    if (!item.is_object()) continue;
    Object& message = item.as_object();
    // A flagged message is dropped with all its blocks; a flagged block is dropped alone.
    if (!falsy_member(message, "is_error")) continue;
    // "call_id" wins whenever it is present, even as null; the other name is consulted only in its
    // absence.
    const Json* id = message.find("call_id");
    if (id == nullptr) id = message.find("tool_call_id");
    const auto* output = message.find("output");
    const Json* type = message.find("type");
    if ((is_text(type, "function_call_output") || is_text(type, "custom_tool_call_output")) && output &&
        output->is_string()) {
      out.push_back({index, &message, "output", id_key(id)});
    }
    const auto* content = message.find("content");
    if (is_text(message.find("role"), "tool") && content && content->is_string()) {
      out.push_back({index, &message, "content", id_key(id)});
    }
    if (content == nullptr || !content->is_array()) continue;
    // `content` is a pointer for inspection; going through `message` again yields blocks that keep
    // the constness of the list.
    auto& blocks = message.at("content").as_array();
    for (auto& block_value : blocks) {
      if (!block_value.is_object()) continue;
      Object& block = block_value.as_object();
      if (!is_text(block.find("type"), "tool_result") || !falsy_member(block, "is_error")) continue;
      // Computed ahead of the content checks, so an identifier that cannot be a key throws even
      // where the block holds no text.
      const std::optional<std::string> block_id = id_key(block.find("tool_use_id"));
      const Json* inner = block.find("content");
      if (inner == nullptr) continue;
      if (inner->is_string()) {
        out.push_back({index, &block, "content", block_id});
      } else if (inner->is_array()) {
        for (auto& part_value : block.at("content").as_array()) {
          if (!part_value.is_object()) continue;
          Object& part = part_value.as_object();
          const Json* text = part.find("text");
          if (is_text(part.find("type"), "text") && text && text->is_string()) {
            // Each text part is a slot of its own, under the block's key and the message's index.
            out.push_back({index, &part, "text", block_id});
          }
        }
      }
    }
  }
  return out;
}

// Whether the later read `fresh` covers the earlier read `old`: the same
// version, and no range or the same range.
bool covers(const std::unordered_map<std::string, Json>& details, const std::optional<std::string>& old,
            const std::optional<std::string>& fresh) {
  // Null for an absent identifier or one without recorded arguments; both then compare like a read
  // of the whole file.
  const auto arguments = [&](const std::optional<std::string>& id) -> const Json* {
    if (!id) return nullptr;
    const auto found = details.find(*id);
    return found == details.end() ? nullptr : &found->second;
  };
  const auto object_of = [](const Json* value) -> const JsonObject& {
    if (value == nullptr) return empty_object();
    // Thrown only when a comparison is needed. Falsy arguments never get this far, as call_actions
    // stores an empty object for them.
    if (!value->is_object()) throw InvalidValue("read arguments are not an object");
    return value->as_object();
  };
  const JsonObject& left = object_of(arguments(old));
  const JsonObject& right = object_of(arguments(fresh));
  static const Json null;
  for (const std::string_view name : kVersionKeys) {
    const Json* a = left.find(name);
    const Json* b = right.find(name);
    // Absent and null compare equal, so adding "ref": null to a call does not make it another
    // version.
    if (!(*(a ? a : &null) == *(b ? b : &null))) return false;
  }
  // The maps hold views of the constant names and pointers into `details`, so `details` must not
  // change during the comparison.
  std::map<std::string_view, const Json*> left_range;
  std::map<std::string_view, const Json*> right_range;
  for (const std::string_view name : kRangeKeys) {
    if (const Json* value = left.find(name)) left_range.emplace(name, value);
    if (const Json* value = right.find(name)) right_range.emplace(name, value);
  }
  if (right_range.empty()) return true;
  // With equal sizes, finding every new key in the old range proves that neither side has an extra
  // one.
  if (left_range.size() != right_range.size()) return false;
  for (const auto& [name, value] : right_range) {
    const auto found = left_range.find(name);
    if (found == left_range.end() || !(*found->second == *value)) return false;
  }
  return true;
}

// One result's effect on one path. The path itself is the key of the map that holds the touch.
struct Touch {
  std::size_t index;
  std::string action;
  std::optional<std::string> call_id;
};

// `path` as the file it names: relative to the working directory when one is
// known. Leading "./" segments go; nothing else is rewritten, so "a/../b"
// meets only itself. A home-relative or Windows path stays as written.
std::string resolved(const std::string& path, const std::optional<std::string>& working_directory) {
  // Absolute, home-relative and backslash paths are not joined. With no directory known each path
  // is its own key, so "a.c" and "/w/a.c" stay apart.
  if (!working_directory || path.empty() || path[0] == '/' || path[0] == '~' ||
      path.find('\\') != std::string::npos) {
    return path;
  }
  std::string_view rest = path;
  // Slashes after each "./" go too, or the join would double them: ".//src/a.c" becomes "src/a.c".
  while (starts_with(rest, "./")) {
    rest.remove_prefix(2);
    while (starts_with(rest, "/")) rest.remove_prefix(1);
  }
  // Paths such as "./" name the directory itself and leave nothing to append, so they stay as
  // written.
  if (rest.empty() || rest == ".") return path;
  std::string out = *working_directory;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // Trimming stops at one character, so the root keeps its slash: "/" with "a.c" gives "/a.c",
  // "/w/" gives "/w/a.c". The directory must not be empty; working_directory returns only texts
  // that begin with a slash.
  if (out.back() != '/') out += '/';
  out += rest;
  return out;
}

template <class Array>
std::vector<BasicEntry<ObjectOf<Array>>> plan_of(Array& messages, std::size_t start,
                                                 const std::optional<std::string>& working_directory) {
  using Object = ObjectOf<Array>;
  std::vector<BasicEntry<Object>> entries;
  // Tested before anything else, so a question about history keeps every read and skips all
  // parsing of calls.
  if (history_wording().contains(standalone::codec::latest_own_words(messages))) return entries;

  // Filled for all identified calls, since covers needs the arguments of both the earlier and the
  // later read.
  std::unordered_map<std::string, Json> details;
  const Actions actions = call_actions(messages, &details);

  const auto action_of = [&](const std::optional<std::string>& id) -> const Action* {
    if (!id) return nullptr;
    const auto found = actions.find(*id);
    return found == actions.end() ? nullptr : &found->second;
  };

  // Only results from `start` on are candidates for replacement, and an unknown or edit call is
  // not one. The slots are moved out of a temporary list that lives until the loop ends.
  std::vector<BasicSlot<Object>> reads;
  for (BasicSlot<Object>& slot : slots_of(messages, start)) {
    const Action* action = action_of(slot.call_id);
    if (action && action->action == kReadHint) reads.push_back(std::move(slot));
  }

  std::unordered_map<std::string, std::vector<Touch>> touches;
  for (const BasicSlot<Object>& slot : slots_of(messages, 0)) {
    const Action* action = action_of(slot.call_id);
    if (action == nullptr) continue;
    // A failed attempt says nothing new about the file, so it must not retire an earlier copy. The
    // test applies to touches, not to the candidate reads.
    if (reports_failure(slot.holder->at(slot.key).as_string())) continue;
    for (const std::string& path : action->paths) {
      // A patch that names three files leaves one touch under each, all with the same index and
      // identifier. Both this key and the lookup below must go through `resolved`, or two
      // spellings of one file would miss each other.
      touches[resolved(path, working_directory)].push_back(Touch{slot.index, action->action, slot.call_id});
    }
  }

  for (const BasicSlot<Object>& slot : reads) {
    // A read names exactly one path.
    const std::string& path = action_of(slot.call_id)->paths.front();
    const auto found = touches.find(resolved(path, working_directory));
    if (found == touches.end()) continue;
    bool later = false;
    bool reread = false;
    for (const Touch& touch : found->second) {
      // The read's own touch is in this list at its own index. Only strictly later messages count,
      // so a read never supersedes itself.
      if (touch.index <= slot.index) continue;
      // An edit makes the snapshot obsolete whatever lines it held; a later read must cover the
      // same version and range.
      if (touch.action != "edit" && !covers(details, slot.call_id, touch.call_id)) continue;
      later = true;
      // Kept apart from `later` because one covering reread outweighs any edits: an edit in
      // message 4 and a reread in 6 give "superseded".
      if (touch.action == kReadHint) reread = true;
    }
    if (!later) continue;
    const Json& original = slot.holder->at(slot.key);
    const std::string& text = original.as_string();
    // Blank text carries nothing worth a marker, and skipping it here also avoids computing a
    // handle.
    if (core::pychars::is_blank(text)) continue;
    // The text is copied, so it remains available after the caller replaces the member. `path` is
    // the spelling the call used, not the resolved one. handle may throw here, which ends the
    // whole plan.
    entries.push_back(BasicEntry<Object>{slot.index, slot.holder, slot.key, handle(text), text, path,
                                         reread ? "superseded" : "stale"});
  }
  return entries;
}

}  // namespace

std::vector<Entry> plan(JsonArray& messages, std::size_t start, const std::optional<std::string>& working_directory) {
  return plan_of(messages, start, working_directory);
}
std::vector<ConstEntry> plan(const JsonArray& messages, std::size_t start,
                             const std::optional<std::string>& working_directory) {
  return plan_of(messages, start, working_directory);
}

std::vector<Slot> read_result_slots(JsonArray& messages, std::size_t start) { return slots_of(messages, start); }
std::vector<ConstSlot> read_result_slots(const JsonArray& messages, std::size_t start) {
  return slots_of(messages, start);
}

// Only "superseded" selects the wording for a newer read; any other reason is described as an
// edit.
std::string marker(std::string_view handle, std::string_view path, std::string_view reason) {
  const std::string_view why = reason == "superseded"
                                   ? "a later message reads this path again; use the newer read"
                                   : "a later message edits this path; this snapshot is out of date";
  std::string out;
  // Room for the fixed wording plus the path, which appears twice; longer text just makes the
  // string grow.
  out.reserve(200 + 2 * path.size());
  out += '[';
  out += MARK;
  out += " h=";
  out += handle;
  out += " path=";
  out += path;
  out += " reason=";
  out += reason;
  out += "] Pelmora elided an obsolete read of ";
  out += path;
  out += " \u2014 ";
  out += why;
  out += ". Call pelmora_expand_code with handle ";
  out += handle;
  out += " to recover the exact bytes.";
  return out;
}

// Edit hints come first, so a name such as "create_or_read" is an edit. The views returned refer
// to static text.
std::optional<std::string_view> classify(const Json& name) {
  if (!name.is_string()) return std::nullopt;
  // The hints are ASCII. The only characters outside ASCII whose lower case
  // holds an ASCII letter are U+0130 (to "i" and a combining dot, which no
  // hint can span) and U+212A (to "k", in no hint), so ASCII lower-casing
  // finds exactly the hints that full lower-casing would.
  std::string lowered = name.as_string();
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const std::string_view hint : kEditHints) {
    if (lowered.find(hint) != std::string::npos) return "edit";
  }
  if (lowered.find(kReadHint) != std::string::npos) return kReadHint;
  return std::nullopt;
}

// Passes over empty and non-string members and goes on to the next name, so {"path": 3, "file":
// "a"} gives "a".
std::optional<std::string> path_of(const Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  for (const std::string_view name : kPathKeys) {
    const Json* value = arguments.find(name);
    if (value != nullptr && value->is_string() && !value->as_string().empty()) return value->as_string();
  }
  return std::nullopt;
}

// Text that is not JSON is normal input, for instance a freeform patch, so these two errors become
// an empty object. Other exceptions pass through.
Json loads(const Json& raw) {
  if (!raw.is_string()) return Json(JsonObject());
  try {
    return core::loads(raw.as_string());
  } catch (const core::InvalidValue&) {
    return Json(JsonObject());
  } catch (const core::OutOfRange&) {
    return Json(JsonObject());
  }
}

std::string handle(std::string_view text) {
  // The digest is taken over UTF-8 bytes, and a lone surrogate has no valid UTF-8 form.
  if (core::text::has_surrogate(text)) throw InvalidValue("text is not encodable as UTF-8");
  return core::sha256_hex(text).substr(0, 12);
}

namespace {

constexpr std::size_t kMaxShellCommandBytes = 4096;

// Characters a word may hold outside quotes: none of them means anything to
// bash or zsh there (no expansion, list, redirection, glob, comment, escape).
bool plain_character(char c) {
  // char may be signed, in which case bytes from 0x80 up would be negative and fail the test.
  // Accepting them lets UTF-8 file names through.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // What is missing matters most: without "=", "$", "*", "~", ";" or "|", a word that needs the
  // shell's help makes the whole command unknown.
  return std::string_view("_-./,:+@%").find(c) != std::string_view::npos;
}

// The words of a command that only names words: blanks between them, single
// quotes around anything but a line feed, double quotes around anything that
// expands nothing. Nothing for any other command.
std::optional<std::vector<std::string>> plain_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from the word's length, because a pair of quotes with nothing inside is still a
  // word.
  bool in_word = false;
  std::size_t i = 0;
  while (i < command.size()) {
    const char c = command[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it must be cleared before the next word
      // starts.
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      const std::size_t close = command.find(c, i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view quoted = command.substr(i + 1, close - i - 1);
      // Finding the next quote is enough for double quotes because a backslash inside is refused:
      // an escaped quote ends the search early, but leaves its backslash in the piece and fails
      // here.
      const std::string_view refused = c == '\'' ? std::string_view("\n") : std::string_view("$`\\!\n");
      if (quoted.find_first_of(refused) != std::string_view::npos) return std::nullopt;
      // Appended rather than pushed, since quoted and bare pieces that touch form one word: a'b
      // c'd gives "ab cd".
      word += quoted;
      in_word = true;
      i = close + 1;
      continue;
    }
    if (!plain_character(c)) return std::nullopt;
    word += c;
    in_word = true;
    ++i;
  }
  // A blank ends the other words; the last one has none after it. An empty command yields an empty
  // list, which read_of_words refuses.
  if (in_word) words.push_back(std::move(word));
  return words;
}

// A positive line number of at most nine digits.
std::optional<std::int64_t> line_number(std::string_view text) {
  // Nine digits give at most 999,999,999, so the sum cannot overflow. Signs are refused as
  // non-digits, and leading zeros are accepted: "007" gives 7.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

// A leading "-" means an option or standard input, not a file. The test for emptiness also lets
// later code look at the first character of the path.
bool is_operand(const std::string& word) { return !word.empty() && word[0] != '-'; }

// sed's "Ap", "A,Bp" or "A,$p" as range keys.
std::optional<JsonObject> sed_range(std::string_view script) {
  // The shortest script is a digit and "p". Other sed commands end differently or fail in
  // line_number.
  if (script.size() < 2 || script.back() != 'p') return std::nullopt;
  script.remove_suffix(1);
  const std::size_t comma = script.find(',');
  const std::optional<std::int64_t> first = line_number(script.substr(0, comma));
  if (!first) return std::nullopt;
  JsonObject range;
  range.set("start_line", Json(*first));
  if (comma == std::string_view::npos) {
    range.set("end_line", Json(*first));
    return range;
  }
  const std::string_view last = script.substr(comma + 1);
  if (last == "$") return range;
  const std::optional<std::int64_t> end = line_number(last);
  if (!end) return std::nullopt;
  range.set("end_line", Json(*end));
  return range;
}

std::optional<ShellRead> read_of_words(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  const std::string& program = words[0];
  const std::size_t n = words.size();
  const std::string& last = words[n - 1];
  // The file must come last in every accepted form, so one test here serves them all.
  if (!is_operand(last)) return std::nullopt;
  // Both forms print the whole file, so the range stays empty and covers any earlier range of the
  // same version.
  if ((program == "cat" && n == 2) || (program == "nl" && n == 3 && words[1] == "-ba")) {
    return ShellRead{last, {}};
  }
  // The remaining forms have exactly four words: program, "-n", line selection and file.
  if (n != 4 || words[1] != "-n") return std::nullopt;
  JsonObject range;
  if (program == "sed") {
    std::optional<JsonObject> lines = sed_range(words[2]);
    if (!lines) return std::nullopt;
    range = std::move(*lines);
  } else if (program == "head") {
    const std::optional<std::int64_t> count = line_number(words[2]);
    if (!count) return std::nullopt;
    // Written as sed's keys so that equal lines compare equal: "head -n 20 F" and "sed -n '1,20p'
    // F" both give 1 and 20.
    range.set("start_line", Json(1));
    range.set("end_line", Json(*count));
  } else if (program == "tail") {
    // "+K" reads from line K to the end, as sed's "K,$p" does; "N" reads
    // the last N lines, which no line numbers name.
    if (starts_with(words[2], "+")) {
      const std::optional<std::int64_t> first = line_number(std::string_view(words[2]).substr(1));
      if (!first) return std::nullopt;
      range.set("start_line", Json(*first));
    } else {
      const std::optional<std::int64_t> count = line_number(words[2]);
      if (!count) return std::nullopt;
      // A negative "start" keeps the last N lines apart from positions counted from the top: "tail
      // -n 5 F" gives -5, and line_number never yields a negative value.
      range.set("start", Json(-*count));
    }
  } else {
    return std::nullopt;
  }
  return ShellRead{last, std::move(range)};
}

// None sends the call on to classification by tool name; the other two decide whether a relative
// path may be used.
enum class Shell { None, Fresh, Persistent };

// Codex runs each exec_command or shell call as a new process in the turn's
// folder (or its "workdir"); Claude Code's Bash and opencode's bash keep one
// shell whose "cd" carries over to later calls, so a relative path there
// names a file only where a "workdir" says from where.
Shell shell_of(const Json* name) {
  if (name == nullptr || !name->is_string()) return Shell::None;
  const std::string& text = name->as_string();
  // Names must match exactly, including case. Any other name is treated as no shell tool.
  if (text == "exec_command" || text == "shell") return Shell::Fresh;
  if (text == "Bash" || text == "bash") return Shell::Persistent;
  return Shell::None;
}

// Compares against fixed spellings. A shell under another path is then read as a plain argument
// list, which read_of_words refuses.
bool is_shell_program(const std::string& word) {
  for (const std::string_view shell : {"bash", "sh", "zsh", "/bin/bash", "/bin/sh", "/bin/zsh", "/usr/bin/bash",
                                       "/usr/bin/zsh"}) {
    if (word == shell) return true;
  }
  return false;
}

// The read a shell call's arguments make: the command under "cmd" or
// "command", as one text, or as an argument list (run directly, or through a
// shell with "-c"/"-lc" and a script).
std::optional<ShellRead> shell_call_read(const Json& arguments, Shell shell) {
  if (!arguments.is_object()) return std::nullopt;
  // "cmd" is used whenever it is present, even if its type turns out to be unusable; "command" is
  // not tried after it.
  const Json* command = arguments.find("cmd");
  if (command == nullptr) command = arguments.find("command");
  if (command == nullptr) return std::nullopt;
  std::optional<ShellRead> read;
  if (command->is_string()) {
    read = shell_read(command->as_string());
  } else if (command->is_array()) {
    std::vector<std::string> words;
    for (const Json& word : command->as_array()) {
      // One element that is not text makes the command unknown, rather than being left out of the
      // words.
      if (!word.is_string()) return std::nullopt;
      words.push_back(word.as_string());
    }
    if (words.size() == 3 && is_shell_program(words[0]) && (words[1] == "-c" || words[1] == "-lc")) {
      read = shell_read(words[2]);
    } else {
      // A directly run list sees no shell, so its words are used as they stand: ["cat", "a b"]
      // reads the file "a b".
      read = read_of_words(words);
    }
  }
  if (!read) return std::nullopt;
  const Json* workdir = arguments.find("workdir");
  const bool has_workdir = workdir != nullptr && workdir->is_string() && !workdir->as_string().empty();
  // The first character exists because read_of_words refuses an empty file name. With "workdir"
  // "/w", "a.c" becomes "/w/a.c".
  if (read->path[0] != '/' && has_workdir) {
    std::string joined = workdir->as_string();
    if (joined.back() != '/') joined += '/';
    read->path = joined + read->path;
  }
  // Must follow the join, since "workdir" may have made the path absolute. A relative "workdir"
  // does not, and the read is then dropped.
  if (shell == Shell::Persistent && read->path[0] != '/') return std::nullopt;
  return read;
}

// A patch given as a freeform input, or as the "input" or "patch" text of
// JSON arguments.
std::vector<std::string> patch_of_call(const Json* raw, const Json& arguments) {
  // Tried first for freeform calls. JSON text does not open with the patch heading, so it gives no
  // paths and falls through to the parsed members.
  if (raw != nullptr && raw->is_string()) {
    std::vector<std::string> paths = patch_paths(raw->as_string());
    if (!paths.empty()) return paths;
  }
  if (!arguments.is_object()) return {};
  for (const std::string_view member : {"input", "patch"}) {
    const Json* text = arguments.find(member);
    // The first member that is a string decides, even when it holds no patch; "patch" is then not
    // tried.
    if (text != nullptr && text->is_string()) return patch_paths(text->as_string());
  }
  return {};
}

// "Working directory: D" lines of a prompt, and the "<cwd>" of an
// environment block.
void stated_directories(std::string_view text, bool prompt, const std::function<void(std::string_view)>& offer) {
  // The opening tag is five characters long, and each search resumes just after it. A tag without
  // an end stops the scan.
  for (std::size_t at = text.find("<cwd>"); at != std::string_view::npos; at = text.find("<cwd>", at + 5)) {
    const std::size_t end = text.find("</cwd>", at + 5);
    if (end == std::string_view::npos) break;
    offer(text.substr(at + 5, end - at - 5));
  }
  // Tags are looked for in both kinds of text, but label lines count only in a prompt.
  if (!prompt) return;
  std::size_t at = 0;
  while (at < text.size()) {
    std::string_view line = first_line(text.substr(at));
    // Advances by the unstripped length; doing this after the strip would leave `at` inside the
    // same line.
    at += line.size() + 1;
    line = pychars::strip(line);
    if (starts_with(line, "- ")) line.remove_prefix(2);
    for (const std::string_view label : {"Primary working directory: ", "Working directory: "}) {
      if (starts_with(line, label)) offer(line.substr(label.size()));
    }
  }
}

// Accepts content as one string or as a list of parts, and takes any part with a "text" string
// whatever its type. The view is good only during the callback.
void texts_of(const Json& content, const std::function<void(std::string_view)>& visit) {
  if (content.is_string()) {
    visit(content.as_string());
    return;
  }
  if (!content.is_array()) return;
  for (const Json& part : content.as_array()) {
    if (!part.is_object()) continue;
    const Json* text = part.find("text");
    if (text != nullptr && text->is_string()) visit(text->as_string());
  }
}

}  // namespace

std::optional<ShellRead> shell_read(std::string_view command) {
  // Measured before stripping, so surrounding blanks count towards the limit; exactly 4,096 bytes
  // are still accepted.
  if (command.size() > kMaxShellCommandBytes) return std::nullopt;
  // Stripping comes first because a line feed is no plain character, and one at the end would
  // refuse an otherwise plain command.
  const std::optional<std::vector<std::string>> words = plain_words(pychars::strip(command));
  if (!words) return std::nullopt;
  return read_of_words(*words);
}

std::vector<std::string> patch_paths(std::string_view patch) {
  constexpr std::array<std::string_view, 4> kFileLines = {"*** Update File: ", "*** Add File: ",
                                                          "*** Delete File: ", "*** Move to: "};
  std::vector<std::string> paths;
  bool begun = false;
  std::size_t at = 0;
  while (at < patch.size()) {
    std::string_view line = first_line(patch.substr(at));
    at += line.size() + 1;
    line = pychars::strip(line);
    if (!begun) {
      if (line.empty()) continue;
      // The first line that is not blank must be the heading, so ordinary text that merely
      // mentions a file line yields nothing.
      if (line != "*** Begin Patch") return {};
      begun = true;
      continue;
    }
    for (const std::string_view prefix : kFileLines) {
      if (!starts_with(line, prefix)) continue;
      const std::string path(pychars::strip(line.substr(prefix.size())));
      // The linear search keeps the order of first mention. An update of "a" with a move to "b"
      // gives both, so reads of either name count as edited.
      if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    }
  }
  return paths;
}

std::optional<std::string> working_directory(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  std::optional<std::string> found;
  bool conflict = false;
  // Shared by all sources below, so a directory in the prompt and one in a user turn are checked
  // against each other. Relative and empty values are ignored rather than treated as a conflict.
  const auto offer = [&](std::string_view directory) {
    directory = pychars::strip(directory);
    if (directory.empty() || directory[0] != '/') return;
    if (!found) {
      // Compared as text afterwards: stating "/w" twice is no conflict, "/w" and "/w/" are.
      found = std::string(directory);
    } else if (*found != directory) {
      conflict = true;
    }
  };
  for (const std::string_view member : {"system", "instructions"}) {
    if (const Json* prompt = body.find(member)) {
      texts_of(*prompt, [&](std::string_view text) { stated_directories(text, true, offer); });
    }
  }
  // The first of these members that is an array is the conversation; the others are not looked at.
  const Json* list = nullptr;
  for (const std::string_view member : {"input", "messages", "contents"}) {
    const Json* value = body.find(member);
    if (value != nullptr && value->is_array()) {
      list = value;
      break;
    }
  }
  if (list != nullptr) {
    for (const Json& message : list->as_array()) {
      if (!message.is_object()) continue;
      const Json* role = message.find("role");
      const Json* content = message.find("content");
      if (role == nullptr || !role->is_string() || content == nullptr) continue;
      const std::string& name = role->as_string();
      if (name == "system" || name == "developer") {
        texts_of(*content, [&](std::string_view text) { stated_directories(text, true, offer); });
      } else if (name == "user") {
        texts_of(*content, [&](std::string_view text) {
          // Only a text that opens with the block counts, so a "<cwd>" further inside an ordinary
          // message is not taken as a statement.
          if (starts_with(text, "<environment_context>")) stated_directories(text, false, offer);
        });
      }
    }
  }
  // Decided at the end, because a conflict may show up in any later message.
  if (conflict) return std::nullopt;
  return found;
}

Actions call_actions(const JsonArray& messages, std::unordered_map<std::string, Json>* details) {
  Actions actions;
  const auto note = [&](const Json* id, const Json* name, const Json* raw) {
    static const Json null;
    // An object is copied, text is parsed, and absent arguments become an empty object, so the
    // steps below need no null check.
    Json arguments = raw && raw->is_object() ? *raw : loads(raw ? *raw : null);
    std::optional<Action> action;
    const Shell shell = shell_of(name);
    std::optional<ShellRead> read;
    // Shell calls are examined by command before the name is classified; a command that is no
    // plain read falls through to the name.
    if (shell != Shell::None) read = shell_call_read(arguments, shell);
    if (read) {
      // Moves out only the path; the range is still needed for the arguments just below.
      action = Action{std::string(kReadHint), {std::move(read->path)}};
      // A shell read is compared by the lines it prints, like a read tool's
      // range keys.
      arguments = Json(std::move(read->range));
    } else if (const std::optional<std::string_view> kind = classify(name ? *name : null)) {
      std::vector<std::string> paths;
      if (std::optional<std::string> path = path_of(arguments)) {
        paths.push_back(std::move(*path));
      } else if (*kind == "edit") {
        // Consulted only when no path member was found, and only for edits: a read call never
        // names files through a patch.
        paths = patch_of_call(raw, arguments);
      }
      // A kind without a path gives no action, since touches are keyed by path. Paths put here are
      // never empty lists, which plan_of relies on when it takes the first one.
      if (!paths.empty()) action = Action{std::string(*kind), std::move(paths)};
    }
    // When `details` is wanted, every call with an identifier goes on, even one that is neither
    // read nor edit.
    if (id == nullptr || id->is_null() || (details == nullptr && !action)) return;
    // The null check above is what allows the key to be dereferenced.
    const std::string key = *id_key(id);
    // A repeated identifier keeps the last recognised action, while its arguments are replaced by
    // every later call.
    if (action) actions[key] = std::move(*action);
    if (details != nullptr) (*details)[key] = truthy(arguments) ? std::move(arguments) : Json(JsonObject());
  };
  for (const Json& item : messages) {
    if (!item.is_object()) continue;
    const JsonObject& message = item.as_object();
    // The shapes are not exclusive, so each is tested and one message may add calls of several
    // kinds.
    if (is_text(message.find("type"), "function_call")) {
      note(message.find("call_id"), message.find("name"), message.find("arguments"));
    }
    // A freeform tool's input is its text as it stands (apply_patch's patch).
    if (is_text(message.find("type"), "custom_tool_call")) {
      note(message.find("call_id"), message.find("name"), message.find("input"));
    }
    if (const Json* calls = message.find("tool_calls"); calls && calls->is_array()) {
      for (const Json& call : calls->as_array()) {
        if (!call.is_object()) continue;
        const Json* function = call.find("function");
        if (function != nullptr && !function->is_object()) throw InvalidValue("tool call function is not an object");
        // A call without "function" continues with no name and no arguments; it gets no action but
        // can still appear in `details`.
        const JsonObject& fn = function ? function->as_object() : empty_object();
        note(call.find("id"), fn.find("name"), fn.find("arguments"));
      }
    }
    if (const Json* content = message.find("content"); content && content->is_array()) {
      for (const Json& block : content->as_array()) {
        if (!block.is_object() || !is_text(block.find("type"), "tool_use")) continue;
        note(block.find("id"), block.find("name"), block.find("input"));
      }
    }
  }
  return actions;
}

}  // namespace brindlecoast::service::read_lifecycle
