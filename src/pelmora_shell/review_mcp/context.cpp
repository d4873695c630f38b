// review_context: one text with everything a review of a change needs,
// kept under OUTPUT_BUDGET characters with every cut marked.

#include <algorithm>
#include <numeric>
#include <tuple>
#include <unordered_map>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/regex.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/review_mcp.hpp"
#include "pelmora_shell/review_mcp/text.hpp"

namespace pelmora_shell::review_mcp {

namespace {

namespace core = brindlecoast::core;
namespace pychars = core::pychars;

// The lines of `text` as str.splitlines() cuts them.
std::vector<std::string_view> rows_of(std::string_view text) {
  // The views point into the caller's text, so that string must outlive the returned rows.
  std::vector<std::string_view> rows;
  pychars::for_each_line(text, [&](std::string_view line, std::size_t) { rows.push_back(line); });
  return rows;
}

// substr clamps to the end of the text, so a text shorter than the prefix compares unequal instead
// of being read past its end.
bool starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The patterns, with Python's word and white-space sets written out. Each
// is linear on any text: no nested quantifiers, and every repeated class is
// followed by something it cannot match.
struct Patterns {
  // Group 1 is whatever git prints after the second @@, usually the enclosing function's heading.
  core::Regex hunk_context;
  // Not anchored to the start of a line, so it finds "load" in "pub fn load(" as well as in "def
  // load(".
  core::Regex definition;
  // Anchored to a diff line: one marker character, then indentation and an optional async. "+
  // async def load(" gives "load", while "+pub fn load(" gives nothing because "pub" stands in the
  // way.
  core::Regex definition_line;
  // A name needs at least four characters, so "if (" and "for (" never match, and the look-behind
  // stops a match from starting inside a longer word.
  core::Regex call;
  core::Regex test_path;

  Patterns(const std::string& w, const std::string& s)
      : hunk_context("(?:\\A|(?<=\\n))@@[^@]*@@([^\\n]*)"),
        definition("(?:def|function|func|fn|class)" + s + "+(" + w + "+)"),
        definition_line("(?:\\A|(?<=\\n))[ +-]" + s + "*(?:async" + s + "+)?(?:def|function|func|fn|class)" + s +
                        "+(" + w + "+)"),
        call("(?<!" + w + ")([A-Za-z_]" + w + "{3,})" + s + "*\\("),
        test_path("(?:\\A|/)(?:tests?|spec)/|_test\\.|\\.test\\.|test_") {}
};

const Patterns& patterns() {
  // Compiled on the first call and shared by later ones, since a function-local static is
  // initialised once.
  static const Patterns compiled(pychars::pcre2_word_class(), pychars::pcre2_space_class());
  return compiled;
}

void add_found(const core::Regex& pattern, std::string_view text, std::set<std::string>& names) {
  // Each pattern passed here must carry the wanted name in group 1; the set drops repeats.
  for (const core::RegexMatch& match : pattern.find_all(text)) names.emplace(match.str(text, 1));
}

bool is_word_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t at = pos;
  return pychars::is_word(core::text::prev(text, at));
}

bool is_word_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  std::size_t at = pos;
  return pychars::is_word(core::text::next(text, at));
}

// Whether `name` (word characters only) stands in `text` as a whole word,
// as \bNAME\b finds it.
bool mentions(std::string_view text, const std::string& name) {
  if (name.empty()) return false;
  // A hit inside a longer word is not the end of the search. For "row" in "rows row", the hit at 0
  // fails because "s" follows, and the search from 1 finds the whole word at 5.
  for (std::size_t pos = text.find(name); pos != std::string_view::npos; pos = text.find(name, pos + 1)) {
    if (!is_word_before(text, pos) && !is_word_at(text, pos + name.size())) return true;
  }
  return false;
}

std::string gap(std::size_t count) { return "… " + std::to_string(count) + " lines not shown …"; }

// The pieces of the result and their length in characters, kept as they
// are appended.
class Parts {
 public:
  void add(std::string piece) {
    // Counts characters of the pieces only. joined() also puts a newline between pieces, so the
    // final text is longer than size() by the number of pieces less one.
    size_ += chars(piece);
    pieces_.push_back(std::move(piece));
  }
  std::size_t size() const noexcept { return size_; }
  std::string joined() const {
    std::string out;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      if (i > 0) out += '\n';
      out += pieces_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
};

// `text` cut to `limit` characters with a final line "…" when longer.
std::string capped(std::string_view text, std::size_t limit) {
  if (chars(text) <= limit) return std::string(text);
  // The mark comes on top of the limit, so a cut text has up to two characters more than `limit`.
  return std::string(first_chars(text, limit)) + "\n…";
}

}  // namespace

// Maps each file of the diff to the stripped text of its added and removed lines, in order of
// first appearance. review_context uses these lines to find which function bodies and which rows
// of a file the change touches.
Touched _added_lines(std::string_view diff) {
  Touched touched;
  std::unordered_map<std::string, std::size_t> index;
  // Points into `touched`; taken again after every header, the only place
  // where `touched` grows.
  std::set<std::string>* current = nullptr;
  pychars::for_each_line(diff, [&](std::string_view line, std::size_t) {
    if (starts(line, "+++ ")) {
      // Cleared before the path is looked at, so that the lines of a deleted file, whose header is
      // "+++ /dev/null", are not credited to the file before it.
      current = nullptr;
      if (!starts(line, "+++ b/")) return;
      const std::string path(line.substr(6));
      if (path.empty()) return;
      // The index holds positions, not pointers, because growing the vector may move its entries.
      // A path met a second time goes on filling its first entry.
      auto [at, added] = index.try_emplace(path, touched.size());
      if (added) touched.emplace_back(path, std::set<std::string>{});
      current = &touched[at->second].second;
      return;
    }
    if (current == nullptr || line.empty() || (line.front() != '+' && line.front() != '-')) return;
    // The "--- a/..." header of the next file arrives while `current` still points at the previous
    // one, and must not be taken for a removed line.
    if (starts(line, "+++") || starts(line, "---")) return;
    const std::string_view text = pychars::strip(line.substr(1));
    // These lines are later searched for as substrings, so very short ones such as "}" or "else:"
    // (five characters) would hit unrelated code.
    if (chars(text) >= 6) current->emplace(text);
  });
  return touched;
}

// Keeps the rows of `view` that lie within WINDOW rows of a touched line and replaces each run of
// other rows by a gap line with its count. Without a hit, a view that has rows becomes a single
// gap line; an empty view gives an empty string.
std::string _windows(std::string_view view, const std::set<std::string>& touched) {
  const std::vector<std::string_view> rows = rows_of(view);
  // Flags instead of a list of ranges, so overlapping windows merge and no row is printed twice.
  std::vector<bool> keep(rows.size(), false);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool hit = std::any_of(touched.begin(), touched.end(), [&](const std::string& line) {
      return rows[i].find(line) != std::string_view::npos;
    });
    if (!hit) continue;
    // The index is unsigned, so i - WINDOW would wrap to a huge value near the top of the file.
    const std::size_t from = i >= WINDOW ? i - WINDOW : 0;
    const std::size_t to = std::min(rows.size(), i + WINDOW + 1);
    for (std::size_t k = from; k < to; ++k) keep[k] = true;
  }
  std::vector<std::string> out;
  // Starting at -1 lets a gap at the top use the same formula as one in the middle: if row 4 is
  // the first kept, 4 - (-1) - 1 = 4 lines are reported. It is signed for that reason.
  long long last = -1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!keep[i]) continue;
    const auto row = static_cast<long long>(i);
    if (row != last + 1) out.push_back(gap(static_cast<std::size_t>(row - last - 1)));
    out.emplace_back(rows[i]);
    last = row;
  }
  const auto count = static_cast<long long>(rows.size());
  // The rows after the last kept one: with 10 rows and row 6 kept last, 10 - 1 - 6 = 3.
  if (last != count - 1) out.push_back(gap(static_cast<std::size_t>(count - 1 - last)));
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += out[i];
  }
  return joined;
}

// Builds the text section by section in Parts, checking the budget before the larger sections and
// once more on the joined result. The names of changed and called functions gathered on the way
// decide which tests are listed.
std::string Session::review_context(const std::optional<std::string>& base,
                                    const std::optional<std::vector<std::string>>& files) {
  const Patterns& re = patterns();
  const std::string merge = base_ref(root_, base);
  std::vector<std::string> only;
  if (files) {
    for (const std::string& entry : *files) {
      const std::string_view path = pychars::strip(entry);
      if (!path.empty()) only.emplace_back(path);
    }
  }
  // No external diff driver or text conversion runs: the diff is git's own.
  std::vector<std::string> diff_args = {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "-U5", merge, "HEAD",
                                        "--"};
  // The paths follow "--", so git cannot read one as an option or a revision. With no paths the
  // diff covers the whole change.
  diff_args.insert(diff_args.end(), only.begin(), only.end());
  const std::string diff = _git(diff_args, root_);
  // Not limited to `only`: the file statistics and the commit list describe the whole change even
  // when the diff is narrowed to a few files.
  const std::string stat = std::string(pychars::strip(
      _git({"diff", "--no-ext-diff", "--no-textconv", "--stat", merge, "HEAD"}, root_)));
  const std::string log = std::string(pychars::strip(_git({"log", "--oneline", "-n", "20", merge + "..HEAD"}, root_)));
  const std::string short_base(first_chars(merge, 12));
  // Returns before _record, so an empty diff leaves no line in the tally.
  if (pychars::is_blank(diff)) return "No changes between " + short_base + " and HEAD.";

  const Touched touched = _added_lines(diff);
  Parts parts;
  parts.add("# Change under review: " + short_base + "..HEAD");
  parts.add("");
  parts.add("## Commits");
  parts.add(log.empty() ? "(none)" : log);
  parts.add("");
  parts.add("## Files");
  parts.add(stat);
  parts.add("");
  parts.add("## Diff");
  const std::size_t diff_chars = chars(diff);
  if (diff_chars <= MAX_DIFF) {
    parts.add(diff);
  } else {
    parts.add(std::string(first_chars(diff, MAX_DIFF)) + "\n… diff truncated (" + std::to_string(diff_chars) +
              " chars in all): call review_context with files=[...] for the rest, a few files at a time");
  }

  std::set<std::string> names;
  // Names the functions the hunks lie in, even if their definition line is outside the diff: "@@
  // -10,7 +10,9 @@ def load(path):" adds "load". The full diff is searched, not the truncated one.
  for (const core::RegexMatch& hunk : re.hunk_context.find_all(diff)) {
    add_found(re.definition, hunk.str(diff, 1), names);
  }
  add_found(re.definition_line, diff, names);

  std::size_t shown = 0;
  std::vector<std::string> skipped;
  // Stands for what reading the diff and the listed files whole would have cost; _record compares
  // it with the size of the result.
  std::size_t baseline = diff_chars;
  for (const auto& [path, lines] : touched) {
    std::optional<std::string> text;
    try {
      // Checked before the budget, so a path that is no longer a regular file is dropped silently
      // instead of being listed as not shown.
      const std::filesystem::path target = _safe(path);
      // A file is started only while a full FILE_BUDGET still fits. The loop goes on after that so
      // that the remaining paths are collected for the "Not shown" list.
      if (shown >= MAX_FILES || parts.size() > OUTPUT_BUDGET - FILE_BUDGET) {
        skipped.push_back(path);
        continue;
      }
      text = read_text(target);
    } catch (const core::InvalidValue&) {
      continue;  // no regular file inside the root: not mentioned
    }
    baseline += chars(*text);
    for (const std::string& line : lines) add_found(re.definition, line, names);
    // No function is wanted by name; bodies that contain a touched line stay in full. The other
    // bodies are stored in the session, so expand can return them.
    std::string view = _shorten(path, *text, {}, lines);
    std::string note = "changed code in full; other functions as signatures -- expand any handle";
    if (chars(view) > FILE_VIEW) {
      view = _windows(view, lines);
      // Counts the rows of the file itself, not of the shortened view.
      note = "only the parts around the change (" + std::to_string(rows_of(*text).size()) +
             " lines in all) -- read_code for more";
    }
    parts.add("");
    parts.add("## " + path + " (" + note + ")");
    parts.add(capped(view, FILE_BUDGET));
    ++shown;
  }
  if (!skipped.empty()) {
    parts.add("");
    parts.add("## Not shown (" + std::to_string(skipped.size()) +
              " changed files; review_context files=[...] or read_code)");
    std::string listed;
    // At most 80 paths are written out, while the heading gives the full number.
    for (std::size_t i = 0; i < skipped.size() && i < 80; ++i) {
      if (i > 0) listed += ", ";
      listed += skipped[i];
    }
    parts.add(listed);
  }
  for (const auto& entry : touched) {
    // Called functions join the names only now, and for skipped files too, so that a test
    // exercising a callee of the change is found as well.
    for (const std::string& line : entry.second) add_found(re.call, line, names);
  }

  // Tests that mention the changed code; a changed test is in the diff.
  std::set<std::string> changed;
  for (const auto& entry : touched) changed.insert(entry.first);
  std::set<std::string> listed_paths;
  const std::string listing = _git({"ls-files"}, root_);
  for (std::string_view row : rows_of(listing)) listed_paths.emplace(row);
  using Record = std::tuple<std::size_t, std::string, std::vector<std::string>>;
  std::vector<Record> tests;
  for (const std::string& path : listed_paths) {
    // A path must look like a test and be unchanged before it is read, which keeps the number of
    // files opened small.
    if (changed.count(path) != 0 || !re.test_path.contains(path)) continue;
    std::optional<std::string> text;
    try {
      // A file that cannot be read is passed over; one unreadable test must not lose the whole
      // review.
      text = read_if_safe(path);
    } catch (const core::IoFailure&) {
      continue;
    }
    if (!text) continue;
    std::vector<std::string> hits;
    for (const std::string& name : names) {
      if (mentions(*text, name)) hits.push_back(name);
    }
    // std::move is only a cast here; the vector is emptied inside the constructor, after
    // hits.size() has been evaluated.
    if (!hits.empty()) tests.emplace_back(hits.size(), path, std::move(hits));
  }
  if (!tests.empty()) {
    parts.add("");
    parts.add("## Tests that mention the changed code");
    // Most names first. Equal counts fall back to the path in descending order, so "tests/b.py"
    // comes before "tests/a.py".
    std::sort(tests.begin(), tests.end(), [](const Record& a, const Record& b) { return a > b; });
    for (std::size_t i = 0; i < tests.size() && i < 8; ++i) {
      const auto& [count, path, hits] = tests[i];
      std::string line = "- " + path + ": ";
      for (std::size_t k = 0; k < hits.size() && k < 8; ++k) {
        if (k > 0) line += ", ";
        line += hits[k];
      }
      parts.add(line + "  (read_code it, naming the tests you need)");
    }
  }

  for (const char* rule : {"CLAUDE.md", "AGENTS.md", ".github/copilot-instructions.md"}) {
    // Rule files come last and are left out when fewer than about 2000 characters of the budget
    // remain.
    if (parts.size() >= OUTPUT_BUDGET - 2000) continue;
    const std::optional<std::string> text = read_if_safe(rule);
    if (!text) continue;
    parts.add("");
    parts.add(std::string("## Project rules (") + rule + ")");
    parts.add(capped(*text, MAX_RULES));
  }

  std::string result = parts.joined();
  // Still needed after the earlier checks, because Parts does not count the joining newlines and
  // some sections are added without a check. The 200 characters held back leave room for the
  // closing line.
  if (chars(result) > OUTPUT_BUDGET) {
    result = std::string(first_chars(result, OUTPUT_BUDGET - 200)) +
             "\n… cut to stay one inline result: call review_context with files=[...] or read_code for the rest";
  }
  _record("review_context", chars(result), baseline);
  return result;
}

}  // namespace pelmora_shell::review_mcp
