// The summary builder: a stretch of history read once as events, gathered
// into what the replacement message reports, assembled and cut down step by
// step until it fits its budget. Whatever it shortens or leaves out stays
// reachable through a handle.

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/compaction/summary.hpp"
#include "brindlecoast/service/compaction/wording.hpp"

namespace brindlecoast::service::compaction {

namespace {

namespace pychars = core::pychars;
using core::Json;
using core::JsonObject;

// Limits and the budget are measured in characters: an en dash counts as one although it takes
// three bytes.
std::size_t chars(std::string_view s) { return core::text::length(s); }

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::size_t size = 0;
  // Counts one separator more than is used, which is enough to avoid growing the text.
  for (const std::string& p : parts) size += p.size() + separator.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

// The last `n` entries (all of them when there are fewer; none for n <= 0).
template <typename T>
std::span<const T> last(const std::vector<T>& items, std::int64_t n) {
  // Zero and negative numbers are caught before the cast, which would turn -1 into a huge count.
  // The span points into items, so the vector must not change while it is used.
  const std::size_t k = n <= 0 ? 0 : std::min(items.size(), static_cast<std::size_t>(n));
  return std::span<const T>(items).subspan(items.size() - k);
}

bool is_edit_tool(std::string_view name) {
  return std::find(_EDIT_TOOLS.begin(), _EDIT_TOOLS.end(), name) != _EDIT_TOOLS.end();
}

// The presence of a key is enough here, whatever its value.
bool names_file_key(const JsonObject& args) {
  return std::any_of(_FILE_KEYS.begin(), _FILE_KEYS.end(), [&](std::string_view key) { return args.contains(key); });
}

// The value of "input" when it is the only argument and a text.
const std::string* sole_input(const JsonObject& args) {
  // The pointer leads into args and is valid as long as they are.
  if (args.size() != 1) return nullptr;
  const Json* input = args.find("input");
  return input != nullptr && input->is_string() ? &input->as_string() : nullptr;
}

// Lines split at every line boundary of str.splitlines.
std::vector<std::string_view> lines_of(std::string_view s) {
  // The lines are views, so the text behind s must outlive them.
  std::vector<std::string_view> out;
  pychars::for_each_line(s, [&](std::string_view line, std::size_t) { out.push_back(line); });
  return out;
}

std::size_t line_count(std::string_view s) {
  std::size_t n = 0;
  pychars::for_each_line(s, [&](std::string_view, std::size_t) { ++n; });
  return n;
}

// White space collapsed, as _one_line does before it measures.
std::size_t collapsed_chars(std::string_view s) {
  return chars(_one_line(s, std::numeric_limits<std::size_t>::max()));
}

std::string marker(std::string_view handle) {
  std::string out(wording::kMarkerOpen);
  out.append(handle);
  out.append(wording::kMarkerClose);
  return out;
}

}  // namespace

// An absent or empty target means that the summary is read in the shape it came from. A reader
// that differs from shape makes see_result show verbs instead of tool names.
Build::Build(std::string_view shape_value, std::optional<std::string_view> target, bool expand, const Features& f)
    : shape(shape_value),
      reader(target && !target->empty() ? *target : shape_value),
      expand_loop(expand),
      features(f) {}

// ---- Archive pieces ------------------------------------------------------------

std::string Build::archive(std::string_view exact) {
  // Equal texts share one slot. The pieces are archived anew at each assembly, and the comparison
  // of sizes spares the copy when the text is already there.
  const std::string handle = _handle(exact);
  std::string& slot = stored[handle];
  if (slot.size() != exact.size()) slot.assign(exact);
  return marker(handle);
}

// The number i counts from 1. A message of 1000 characters with a limit of 600 gives its number,
// the first 600 characters, an ellipsis and, in parentheses, the full length and the handle of the
// whole message.
std::string Build::human(std::size_t i, std::string_view message, std::size_t limit) {
  std::string entry = std::to_string(i) + ". ";
  const std::size_t length = chars(message);
  if (length <= limit) return entry.append(message);
  entry.append(core::text::slice(message, 0, limit));
  entry += wording::kEllipsis;
  entry += " (";
  entry += std::to_string(length);
  entry.append(wording::kHumanChars);
  entry += archive(message);
  // The closing parenthesis is also a sign: assemble takes an entry ending in one as possibly
  // shortened.
  entry += ')';
  return entry;
}

// Archives the texts in pieces of neighbours and returns their positions with handles, counted
// from 1. Were CHUNK_CHARS 100, texts of 60, 30 and 20 characters would give the pieces 1–2 and 3,
// because 61 + 31 + 20 is above 100.
std::string Build::chunks(std::span<const std::string> texts) {
  std::vector<std::string> refs;
  std::size_t first = 1;
  std::size_t begin = 0;     // index of the piece's first text
  std::size_t piece = 0;     // characters of the piece's texts, each plus one
  bool open = false;
  const auto flush = [&](std::size_t last_position) {
    std::string ref = std::to_string(first);
    if (last_position > first) {
      ref.append(wording::kEnDash);
      ref += std::to_string(last_position);
    }
    ref += ' ';
    // The position first is begin + 1, so the difference is the number of texts in the piece.
    ref += archive(join(texts.subspan(begin, last_position - begin), "\n"));
    refs.push_back(std::move(ref));
  };
  for (std::size_t i = 1; i <= texts.size(); ++i) {
    const std::size_t length = chars(texts[i - 1]);
    // Tested just for an open piece, so a text longer than CHUNK_CHARS gets a piece of its own and
    // is not split.
    if (open && piece + length > static_cast<std::size_t>(CHUNK_CHARS)) {
      flush(i - 1);
      open = false;
    }
    if (!open) {
      begin = i - 1;
      first = i;
      piece = 0;
      open = true;
    }
    piece += length + 1;
  }
  // Closes the last piece; without texts none is open and the result is empty.
  if (open) flush(texts.size());
  return join(refs, ", ");
}

std::vector<std::string> Build::tail(std::span<const std::string> lines, std::int64_t n, std::string_view what) {
  const std::size_t shown = n <= 0 ? 0 : std::min(lines.size(), static_cast<std::size_t>(n));
  const std::size_t older = lines.size() - shown;
  std::vector<std::string> entries;
  entries.reserve(shown + 1);
  if (older != 0) {
    std::string ref = "(" + std::to_string(older) + " ";
    ref.append(what);
    ref += ": ";
    ref += chunks(lines.first(older));
    ref += ')';
    entries.push_back(std::move(ref));
  }
  entries.insert(entries.end(), lines.begin() + static_cast<std::ptrdiff_t>(older), lines.end());
  return entries;
}

// The characters the index may take: the budget less what text holds besides the index, less a
// reserve of 200. A budget of 10000, a text of 12000 and an index block of 5000 leave 2800. It
// holds true just while text was assembled with the current show["index"], and it may be negative.
std::int64_t Build::index_room() {
  const std::string block = join(tail(index, show["index"], wording::kIndexOlder), "\n");
  return budget - (static_cast<std::int64_t>(chars(text)) - static_cast<std::int64_t>(chars(block))) - 200;
}

// Counts back from the newest line, each with its line feed, and stops at the first that does not
// fit, so the lines kept are an unbroken run at the end. With no room it keeps none.
void Build::fit_index(std::int64_t room) {
  std::int64_t keep = 0;
  std::int64_t used = 0;
  for (auto it = index.rbegin(); it != index.rend(); ++it) {
    const auto length = static_cast<std::int64_t>(chars(*it));
    if (used + length + 1 > room) break;
    ++keep;
    used += length + 1;
  }
  show["index"] = keep;
}

// ---- Gathering -------------------------------------------------------------------

void Build::gather(std::span<const Json> items, const std::vector<std::string>& given_previous) {
  // Summaries handed in come first, and those found among the events are added behind them.
  previous = given_previous;
  for (Event& event : _events(items, shape)) {
    switch (event.kind) {
      case Event::Kind::human:
        humans.push_back(std::move(event.text));
        // A note counts as a report when a human message follows it without a tool result in
        // between. A later note takes the place of an earlier pending one, which then stays in
        // notes alone.
        if (pending) reports.push_back(*std::move(pending));
        // An optional that was moved from still holds a value; without the reset the next human
        // message would add an emptied report.
        pending.reset();
        break;
      case Event::Kind::notice:
        notices.push_back(std::move(event.text));
        break;
      case Event::Kind::note:
        // Copied here because the next line moves the text away.
        pending = event.text;
        notes.push_back(std::move(event.text));
        break;
      case Event::Kind::previous:
        previous.push_back(std::move(event.text));
        break;
      case Event::Kind::result:
        ++results;
        // Work went on after the note, so it was no closing report.
        pending.reset();
        see_result(event.result);
        break;
    }
  }
  // Slots emptied by a later failure of the same call are left out; the others keep their order.
  for (std::optional<std::string>& entry : error_slots) {
    if (entry) errors.push_back(*std::move(entry));
  }
  error_slots.clear();
}

// Turns one result into its entries for files, errors and index. It takes the result as changeable
// because its text may be moved into the archive at the very end; until then output and the views
// taken from it are read in place.
void Build::see_result(ToolResult& result) {
  const std::string name = result.name && !result.name->empty() ? *result.name : "tool";
  const JsonObject& args = result.args;
  const std::string& output = result.text;
  const std::string shown = reader != shape ? _action(name) : name;
  const std::string target = _target(args);
  const std::vector<std::string> patched = _patched_files(args);
  const bool edit_tool = is_edit_tool(name);

  // The call's exact input.
  std::string raw;
  // A sole input text is kept as it is, without the quotes and escapes of its wire form. A call
  // without arguments leaves raw empty.
  if (const std::string* input = sole_input(args)) {
    raw = *input;
  } else if (!args.empty()) {
    raw = core::dumps(Json(args));
  }

  // Files touched. A call that names a file has arguments, so `raw` is its
  // exact input.
  for (const std::string& path : patched) ++edited[path];
  std::vector<std::string_view> changed(patched.begin(), patched.end());
  // An edit tool without patch paths counts its target as the changed file.
  if (changed.empty() && edit_tool && !target.empty()) changed.push_back(target);
  for (const std::string_view path : changed) edits[std::string(path)].push_back(raw);
  // With patch paths the loop above has already counted the files, so the target is not counted
  // again. An edit tool's target is not listed as read either.
  if (edit_tool && !target.empty()) {
    if (patched.empty()) ++edited[target];
  } else if (!target.empty() && names_file_key(args)) {
    read.push_back(target);
  }

  // Outcome. What the summary quotes of the result is its own text; the
  // exact text, reminders and all, is what its handle keeps.
  const std::string_view own = _own_output(output);
  // Owns the texts that plain and scan point into, so it has to live until the entry is written.
  std::optional<Plain> unwrapped;
  if (shape == "input") unwrapped = _plain(own);
  const std::string_view plain = unwrapped ? std::string_view(unwrapped->readable) : own;
  const std::string_view scan = unwrapped ? std::string_view(unwrapped->scan) : own;
  const std::optional<std::string> code = patterns::exit_status(plain);

  std::string head = shown + " " + _one_line(target.empty() ? raw : target, SIG_CHARS);
  // Takes off the space that is left over when the call has neither a target nor arguments.
  head = std::string(pychars::strip(head));
  // The exact input gets a handle when it is clearly longer than the head or when the target had
  // to be cut; the 50 extra characters spare slightly longer inputs a handle.
  if (chars(raw) > static_cast<std::size_t>(SIG_CHARS + 50) ||
      collapsed_chars(target) > static_cast<std::size_t>(SIG_CHARS)) {
    head.append(wording::kInput);
    head += archive(raw);
    head += ')';
  }

  bool failed = result.error || (code && *code != "0");
  // Without an error flag or an exit status, the first three lines of scan decide for the "input"
  // shape. Calls with a file key are exempt, since the content of a file may well speak of errors.
  if (!failed && !code && shape == "input" && !names_file_key(args)) {
    const std::vector<std::string_view> first = lines_of(scan);
    const std::size_t n = std::min<std::size_t>(first.size(), 3);
    std::string opening;
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) opening += '\n';
      opening.append(first[i]);
    }
    failed = !patterns::error_lines(opening, 1).empty();
  }
  // Must come before the text is moved at the end, and gets the exact output, not the quoted part.
  if (features.files) files.see(name, args, output, failed);
  // The NUL keeps name and target apart: "a" with "b c" and "a b" with "c" would otherwise be one
  // key.
  std::string key = shown;
  key += '\0';
  key += _one_line(target, 80);

  // Errors.
  if (!failed) {
    if (features.ledgers) {
      if (const auto found = failing.find(key); found != failing.end()) {
        // The slot still holds a line, because a failure that empties a slot points the key to a
        // new one at once.
        error_slots[found->second]->append(wording::kLaterSucceeded);
        failing.erase(found);
      }
    }
  } else {
    std::vector<std::string> bad;
    // Quotes up to two lines that look like errors, else the first line of the output, else the
    // bare word "error".
    for (const std::string_view line : patterns::error_lines(scan, 2)) bad.emplace_back(pychars::strip(line));
    if (bad.empty()) {
      const std::string_view stripped = pychars::strip(plain);
      if (!stripped.empty()) {
        bad.emplace_back(lines_of(stripped).front());
      } else {
        bad.emplace_back("error");
      }
    }
    std::string line(pychars::strip(shown + " " + _one_line(target, 80)));
    line += ": ";
    line += join(bad, " | ");
    line = _one_line(line, 240);
    if (features.ledgers) {
      // Just the latest failure of a call is kept. The old slot is emptied, not erased, because
      // erasing would shift the positions that failing stores.
      if (const auto found = failing.find(key); found != failing.end()) error_slots[found->second].reset();
      failing[key] = error_slots.size();
      error_slots.emplace_back(std::move(line));
    } else if (error_seen.insert(line).second) {
      error_slots.emplace_back(std::move(line));
    }
  }

  // Index line.
  std::string entry = "- " + head;
  entry.append(" ");
  entry.append(wording::kArrow);
  entry.append(" ");
  // The whole output is measured, reminders included, while the entry quotes own. A short output
  // is not archived here.
  if (chars(output) <= static_cast<std::size_t>(INLINE_CHARS)) {
    const std::string inline_text = _one_line(own, INLINE_CHARS);
    entry.append(inline_text.empty() ? wording::kEmpty : std::string_view(inline_text));
  } else {
    // The handle comes from the exact text and must be taken before that text is moved.
    const std::string handle = _handle(output);
    std::string_view last_line;
    for (const std::string_view line : lines_of(pychars::strip(plain))) {
      if (!pychars::strip(line).empty()) last_line = line;
    }
    // Gives, for example, "exit 1, 42 lines, ends: " and the last line that is not blank.
    std::vector<std::string> detail;
    if (code) detail.push_back("exit " + *code);
    detail.push_back(std::to_string(line_count(plain)) + " lines");
    if (!last_line.empty()) detail.push_back("ends: " + _one_line(last_line, 90));
    entry += join(detail, ", ");
    entry += ' ';
    entry += marker(handle);
    // The exact text goes to its handle last: what the entry quotes of it
    // is read in place, and a stretch's results are held once, not twice.
    std::string& slot = stored[handle];
    // After this move output and the views into it must not be read any more; the entry is
    // complete by now.
    if (slot.size() != output.size()) slot = std::move(result.text);
  }
  index.push_back(std::move(entry));
}

// ---- Assembly --------------------------------------------------------------------

std::string Build::assemble() {
  // Writes the whole message anew from the gathered fields and the limits in show, so finish calls
  // it after each change to them. Sections without content are left out.
  ++assemblies;
  std::vector<std::string> parts(out.begin(), out.end());
  if (!carried.empty()) parts.push_back(carried);

  const std::int64_t show_said = show["said"];
  if (!said.empty()) {
    std::vector<std::string> lines = tail(said, show_said, wording::kSaidOlder);
    parts.push_back(std::string(wording::kSaid) + "\n" + join(lines, "\n"));
  }

  if (features.ledgers) {
    // The entries that are shown, as views into said, which does not change during the assembly.
    std::unordered_set<std::string_view> full;
    for (const std::string& line : last(said, show_said)) full.insert(line);
    std::vector<std::string> rules;
    std::unordered_set<std::string> seen;
    for (std::size_t n = 0; n < humans.size() && n < said.size(); ++n) {
      const std::string& line = said[n];
      // A message shown in full needs no rules drawn from it. An entry ending in a parenthesis may
      // have been cut by human, so its sentences are searched as well, like those of messages no
      // longer shown.
      if (full.contains(line) && !line.ends_with(')')) continue;
      for (const std::string& sentence : _sentences(humans[n])) {
        if (chars(sentence) >= 600 || !patterns::constraint(sentence)) continue;
        std::string rule = _one_line(sentence, 300);
        if (seen.insert(rule).second) rules.push_back(std::move(rule));
      }
    }
    if (!rules.empty()) {
      std::string part(wording::kRules);
      for (const std::string& rule : last(rules, 40)) part.append("\n- ").append(rule);
      parts.push_back(std::move(part));
    }
  }

  const std::span<const std::string> reported = last(reports, show["reports"]);
  if (!reports.empty() && show["reports"] != 0) {
    std::string part(wording::kReports);
    for (const std::string& report : reported) part.append("\n- ").append(_one_line(report, NOTE_CHARS));
    parts.push_back(std::move(part));
  }

  {
    // Notes already given as reports are not repeated; they are compared by their text.
    const std::unordered_set<std::string_view> reported_set(reported.begin(), reported.end());
    std::vector<std::string> candidates;
    for (const std::string& note : notes) {
      if (!reported_set.contains(note)) candidates.push_back(note);
    }
    if (!candidates.empty()) {
      const std::span<const std::string> shown = last(candidates, show["notes"]);
      const std::unordered_set<std::string_view> shown_set(shown.begin(), shown.end());
      std::string part(wording::kNotes);
      std::vector<std::string> rest;
      for (const std::string& note : candidates) {
        // Collects what the section does not show in full: first the older notes, then those shown
        // but cut, so all of them stay reachable through chunks.
        if (!shown_set.contains(note)) rest.push_back(note);
      }
      for (std::size_t i = 0; i < shown.size(); ++i) {
        // The last three notes shown get the long limit. With twelve shown, indexes 0 to 8 are cut
        // at 300 and 9 to 11 at NOTE_CHARS.
        const std::size_t limit = i + 3 >= shown.size() ? static_cast<std::size_t>(NOTE_CHARS) : 300;
        part.append("\n- ").append(_one_line(shown[i], limit));
        if (collapsed_chars(shown[i]) > limit) rest.push_back(shown[i]);
      }
      if (!rest.empty()) {
        part.append("\n").append(wording::kNotesOtherLead).append(std::to_string(rest.size()));
        part.append(wording::kNotesOtherMid).append(chunks(rest)).append(")");
      }
      parts.push_back(std::move(part));
    }
  }

  if (!edited.empty()) {
    std::string part(features.ledgers ? wording::kChangedLedger : wording::kChanged);
    const auto& changed = edited.items();
    // At most sixty files are named, the last ones in the order of items().
    const std::size_t from = changed.size() > 60 ? changed.size() - 60 : 0;
    for (std::size_t i = from; i < changed.size(); ++i) {
      const auto& [path, count] = changed[i];
      if (i != from) part += ", ";
      part += path;
      // With ledgers a file's recorded inputs are archived as one text and its handle follows the
      // path; otherwise just a count above one is given.
      const std::vector<std::string>* recorded = features.ledgers ? edits.find(path) : nullptr;
      if (recorded != nullptr && !recorded->empty()) {
        if (count > 1) {
          part += " (";
          part.append(wording::kTimes).append(std::to_string(count));
        } else {
          part += " (";
        }
        part += ' ';
        part += archive(join(*recorded, "\n"));
        part += ')';
      } else if (count > 1) {
        part += " (";
        part.append(wording::kTimes).append(std::to_string(count)).append(")");
      }
    }
    parts.push_back(std::move(part));
  }

  if (features.files && show["files"] != 0) {
    // The predicate tells whether a path was edited in this stretch.
    for (auto& [path, content] : files.shown([&](const std::string& p) { return edited.find(p) != nullptr; })) {
      std::string part(wording::kContentLead);
      part.append(path).append(wording::kContentTail).append("\n").append(content);
      parts.push_back(std::move(part));
    }
  }

  if (!read.empty()) {
    std::vector<std::string> uniq;
    std::unordered_set<std::string_view> seen;
    for (const std::string& path : read) {
      // A file read several times is listed once, at the place of its first reading.
      if (seen.insert(path).second) uniq.push_back(path);
    }
    const std::int64_t n = show["read"];
    std::string part(wording::kRead);
    part += join(last(uniq, n), ", ");
    const std::size_t listed = last(uniq, n).size();
    // With 70 different files and a limit of 60 the line ends in " (+10 more)".
    if (uniq.size() > listed) part.append(" (+").append(std::to_string(uniq.size() - listed)).append(" more)");
    parts.push_back(std::move(part));
  }

  if (!errors.empty()) {
    std::string part(wording::kErrors);
    for (const std::string& error : last(errors, show["errors"])) part.append("\n- ").append(error);
    parts.push_back(std::move(part));
  }

  if (!notices.empty()) {
    // The lines are built at the first assembly and reused afterwards, since the notices no longer
    // change once gathering is done.
    if (notice_lines.size() != notices.size()) {
      notice_lines.clear();
      for (const std::string& notice : notices) {
        std::string line = "- " + _notice_line(notice);
        if (chars(notice) > 160) line.append(" ").append(archive(notice));
        notice_lines.push_back(std::move(line));
      }
    }
    std::string part(wording::kNotices);
    part.append("\n").append(join(tail(notice_lines, show["notices"], wording::kNoticesOlder), "\n"));
    parts.push_back(std::move(part));
  }

  if (!index.empty()) {
    std::string part(wording::kIndex);
    part.append("\n").append(join(tail(index, show["index"], wording::kIndexOlder), "\n"));
    parts.push_back(std::move(part));
  }
  return join(parts, "\n\n");
}

// ---- Fitting -----------------------------------------------------------------------

void Build::finish(std::int64_t first_turn, std::int64_t last_turn) {
  // The way to fetch a handle depends on who reads the summary, not on the shape the history came
  // in; expand_loop matters just for a reader of the "input" shape.
  const std::string_view fetch =
      reader == "input" ? (expand_loop ? wording::kFetchLoop : wording::kFetchMcp) : wording::kFetchTool;
  std::string opening = "[";
  opening.append(MARK).append(wording::kOpeningLead);
  opening.append(std::to_string(first_turn)).append(wording::kEnDash).append(std::to_string(last_turn)).append(": ");
  opening.append(std::to_string(results)).append(wording::kOpeningCount);
  opening.append(fetch).append(wording::kOpeningEnd);
  out = {std::move(opening)};

  if (!previous.empty()) carried = std::string(wording::kCarried) + archive(join(previous, "\n\n"));
  said.clear();
  // said[i] belongs to humans[i]. The steps below and the rules in assemble rely on the two lists
  // running in parallel.
  for (std::size_t i = 0; i < humans.size(); ++i) said.push_back(human(i + 1, pychars::strip(humans[i])));

  show["files"] = 1;
  show["said"] = static_cast<std::int64_t>(humans.size());
  show["reports"] = 3;
  show["notes"] = 12;
  show["notices"] = NOTICES_SHOWN;
  show["read"] = 60;
  show["errors"] = 12;
  show["index"] = static_cast<std::int64_t>(index.size());

  // Judges the text as last assembled, so a change to show or said counts just after another
  // assemble.
  const auto over = [&] { return static_cast<std::int64_t>(chars(text)) > budget; };
  text = assemble();
  if (over()) {
    // The index is cut first, but is allowed at least INDEX_CHARS here even when the rest leaves
    // less room.
    fit_index(std::max(INDEX_CHARS, index_room()));
    text = assemble();
  }
  // Then the contents of files go, followed by fewer notices, notes and read files, one step at a
  // time until the text fits.
  for (const auto& [section, value] :
       {std::pair<const char*, std::int64_t>{"files", 0}, {"notices", 3}, {"notes", 4}, {"read", 20}}) {
    if (!over()) break;
    show[section] = value;
    text = assemble();
  }
  const std::size_t full = static_cast<std::size_t>(HUMANS_FULL);
  // Shortens all but the newest HUMANS_FULL messages, harder in each round. Each entry is made
  // from humans again and not from the cut entry, so its handle keeps leading to the whole
  // message.
  for (const std::size_t limit : {600, 300, 160, 100}) {
    if (!over() || said.size() <= full) break;
    for (std::size_t i = 0; i + full < said.size(); ++i) said[i] = human(i + 1, pychars::strip(humans[i]), limit);
    text = assemble();
  }
  if (over()) {
    // Now the newest messages, spared so far, are cut at 600 characters too.
    const std::size_t from = said.size() > full ? said.size() - full : 0;
    for (std::size_t i = from; i < said.size(); ++i) said[i] = human(i + 1, pychars::strip(humans[i]), 600);
    text = assemble();
  }
  if (over() && said.size() > 1) {
    // Moves the oldest entries out of sight until the rest takes at most two thirds of the budget,
    // with one entry always staying. tail puts the hidden ones behind handles.
    std::size_t keep = said.size() - 1;
    // Characters of the newest `keep` entries joined by line feeds.
    std::size_t joined = 0;
    for (std::size_t i = said.size() - keep; i < said.size(); ++i) joined += chars(said[i]) + 1;
    // There is one line feed fewer than entries: lengths of 10 and 20 give 11 + 21 - 1 = 31.
    --joined;
    const auto ceiling = static_cast<std::size_t>(budget * 2 / 3);
    while (keep > 1 && joined > ceiling) {
      joined -= chars(said[said.size() - keep]) + 1;
      --keep;
    }
    show["said"] = static_cast<std::int64_t>(keep);
    text = assemble();
  }
  if (over() && show["index"] != 0) {
    // This time without the lower bound of INDEX_CHARS, so the index may shrink to its single
    // entry of handles.
    fit_index(index_room());
    text = assemble();
  }
  // The last cut takes the remaining sections down to a few entries; a text still above the budget
  // after it is kept.
  if (over()) {
    show["reports"] = 1;
    show["notices"] = 1;
    show["notes"] = 1;
    show["read"] = 5;
    show["errors"] = 4;
    text = assemble();
  }
  // Later cuts may have freed room that the index can use again. The count is saved first because
  // fit_index overwrites it, and the larger of the two wins, so this step cannot shorten the
  // index.
  if (show["index"] < static_cast<std::int64_t>(index.size())) {
    const std::int64_t remembered = show["index"];
    fit_index(index_room());
    show["index"] = std::max(remembered, show["index"]);
    text = assemble();
  }
}

Summary summarize(std::span<const Json> items, std::string_view shape, std::int64_t first_turn,
                  std::int64_t last_turn, const std::vector<std::string>& previous,
                  std::optional<std::string_view> target, bool expand_loop, const Features& features) {
  // The order is fixed: finish works on what gather collected. The text and the archived pieces
  // are then moved out, and the builder is done with.
  Build build(shape, target, expand_loop, features);
  build.gather(items, previous);
  build.finish(first_turn, last_turn);
  return Summary{std::move(build.text), std::move(build.stored).release()};
}

}  // namespace brindlecoast::service::compaction
