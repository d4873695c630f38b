// Diff hunk verification and grouping by symbol.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/code.hpp"
#include "brindlecoast/service/optimizer/diff_symbols.hpp"

namespace brindlecoast::service::optimizer::diff_symbols {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

// The index into this array is the side number used throughout: 0 for before, 1 for after, in
// FileRecord::sides, in RangeKey::side and in the number pairs of a hunk header.
constexpr std::string_view kSides[] = {"before", "after"};

[[noreturn]] void refuse(const char* message) { throw core::InvalidValue(message); }

// Once `lines` is filled, `raw` must be neither changed nor moved: moving a short string can
// relocate its bytes and leave the views dangling.
struct Revision {
  std::string raw;                      // UTF-8 bytes
  std::vector<std::string_view> lines;  // into raw, without their boundaries
  // Filled by one forward scan and therefore ascending, as the binary search for a symbol's last
  // line requires.
  std::vector<std::size_t> line_feeds;  // offsets of every "\n" in raw
  std::string sha256;
  std::vector<code::Symbol> symbols;
  std::vector<char> import_kind;  // per symbol: its kind names an import
};

struct FileRecord {
  Revision sides[2];
};

// A range of a group, keyed by (side, start, end).
struct RangeKey {
  int side;
  std::size_t start;
  std::size_t end;
  auto operator<=>(const RangeKey&) const = default;
};

// One symbol's share of the diff, or a single hunk's when it touches no symbol. `range_keys` holds
// the same keys as `ranges` for quick lookup, so the two must grow together.
struct Group {
  std::int64_t file_index = 0;
  std::string symbol;
  std::set<std::int64_t> hunks;
  std::vector<RangeKey> ranges;  // in first-added order
  std::set<RangeKey> range_keys;
  // Side and symbol. The pointers lead into Revision::symbols, which must not change once stage G
  // has begun.
  std::vector<std::pair<int, const code::Symbol*>> dependencies;
};

const Json& required(const Json& entry, std::string_view key) {
  if (!entry.is_object()) throw core::WrongType("diff entry must be an object");
  const Json* v = entry.find(key);
  if (v == nullptr) throw core::MissingKey(std::string(key));
  return *v;
}

std::int64_t integer_field(const Json& entry, std::string_view key) {
  const Json& v = required(entry, key);
  if (!v.is_int64()) throw core::WrongType(std::string(key) + " must be an integer");
  return v.as_int();
}

// A decimal number of any length, saturated far above any line count.
std::int64_t saturated_number(std::string_view digits) {
  // The cap leaves the line cursors room to move without overflow, and lies so far past any
  // accepted revision that a huge start line fails as a mismatch at the first line compared.
  constexpr std::int64_t kCap = INT64_MAX / 16;
  std::int64_t v = 0;
  std::size_t pos = 0;
  while (pos < digits.size()) {
    const int d = core::pychars::decimal_value(core::text::next(digits, pos));
    v = core::arith::saturating_append_digit(v, d, kCap);
  }
  return v;
}

// Reads a run of Unicode decimal digits at `pos`; empty when there is none.
std::string_view digits_at(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < s.size()) {
    // Decoding advances the copy; `pos` takes it over only when the character is a digit, so it
    // ends on the first character that is not.
    std::size_t next = pos;
    if (!core::pychars::is_decimal(core::text::next(s, next))) break;
    pos = next;
  }
  return s.substr(start, pos - start);
}

// "@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@.*" as a whole line.
bool parse_header(std::string_view line, std::int64_t numbers[4], bool present[4]) {
  // Start and count of a side land in numbers[side * 2] and the slot after it. "@@ -12,3 +14 @@ f"
  // gives 12, 3 and 14, with present[3] false because the second count is absent.
  std::size_t pos = 0;
  auto literal = [&](std::string_view lit) {
    if (line.substr(pos, lit.size()) != lit) return false;
    pos += lit.size();
    return true;
  };
  for (int side = 0; side < 2; ++side) {
    if (!literal(side == 0 ? "@@ -" : " +")) return false;
    const std::string_view first = digits_at(line, pos);
    if (first.empty()) return false;
    numbers[side * 2] = saturated_number(first);
    present[side * 2] = true;
    present[side * 2 + 1] = false;
    if (pos < line.size() && line[pos] == ',') {
      const std::size_t save = pos;
      ++pos;
      const std::string_view count = digits_at(line, pos);
      if (count.empty()) {
        // A comma without digits is given back, as the optional group of the pattern would do; the
        // literal expected next then fails on that comma and the header is refused.
        pos = save;
      } else {
        numbers[side * 2 + 1] = saturated_number(count);
        present[side * 2 + 1] = true;
      }
    }
  }
  // Whatever follows the closing marker is accepted unread, such as the section title that diff
  // tools put there.
  return literal(" @@");
}

// Revisions and hunk texts both go through here, so their lines are cut by the same boundary rule
// and can be compared directly. The views borrow from `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  core::pychars::for_each_line(text, [&](std::string_view line, std::size_t) { lines.push_back(line); });
  return lines;
}

// Whole words of the text that begin with an ASCII letter or "_": the
// matches of \b[A-Za-z_]\w*\b with Python's Unicode \w.
void add_names(std::string_view text, std::unordered_set<std::string>& names) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t c = core::text::next(text, next);
    if (!core::pychars::is_word(c)) {
      pos = next;
      continue;
    }
    // The word is consumed whole before its first character is judged. "9abc" therefore yields
    // nothing rather than "abc", and "_x1" yields itself.
    const std::size_t start = pos;
    pos = next;
    while (pos < text.size()) {
      std::size_t after = pos;
      if (!core::pychars::is_word(core::text::next(text, after))) break;
      pos = after;
    }
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') names.emplace(text.substr(start, pos - start));
  }
}

// Matches anywhere in the kind and in either case, so both "ImportDecl" and "from_import" count.
bool contains_import(std::string_view kind) {
  return core::ascii::lower(kind).find("import") != std::string::npos;
}

}  // namespace

// The stages run in order and each refusal throws, so input with several faults reports the
// earliest one and no partial result escapes.
Json group_hunks(std::string_view, const Json& hunks, const Json& sources) {
  // A. The argument lists.
  if (!sources.is_array() || sources.size() > kMaxSources) refuse("invalid diff sources");
  if (!hunks.is_array()) throw core::WrongType("hunks must be a list");
  if (hunks.size() > kMaxHunks) refuse("diff hunk limit");

  // B. The revisions.
  std::map<std::int64_t, FileRecord> files;
  std::size_t total = 0;
  for (const Json& entry : sources.as_array()) {
    const Json* fi = entry.is_object() ? entry.find("file_index") : nullptr;
    if (fi == nullptr || !fi->is_int64()) refuse("source file index required");
    const std::int64_t file_index = fi->as_int();
    if (file_index < 0 || files.count(file_index) != 0) refuse("duplicate or invalid source file index");
    FileRecord record;
    for (int side = 0; side < 2; ++side) {
      const Json* text = entry.find(kSides[side]);
      if (text == nullptr || !text->is_string()) refuse("both source revisions required");
      if (core::text::has_surrogate(text->as_string())) {
        throw core::InvalidValue("revision text holds a surrogate code point, which has no UTF-8 form");
      }
      Revision& rev = record.sides[side];
      rev.raw = text->as_string();
      total += rev.raw.size();
      // The running total is checked before this revision is hashed and outlined, so oversized
      // input does not reach the costlier steps.
      if (total > kMaxSourceBytes) refuse("diff source size limit");
      rev.sha256 = core::sha256_hex(rev.raw);
      const Json* digest = entry.find(std::string(kSides[side]) + "_sha256");
      // An exact text comparison: a digest that differs only in letter case is refused.
      if (digest == nullptr || !digest->is_string() || digest->as_string() != rev.sha256) {
        refuse("source revision mismatch");
      }
      const Json& language = required(entry, "language");
      if (!language.is_string()) throw core::InvalidValue("unsupported source");
      code::Index outline = code::index(rev.raw, language.as_string());
      if (outline.symbols.size() > kMaxSymbols) refuse("diff symbol limit");
      rev.symbols = std::move(outline.symbols);
      // Worked out once per symbol here, because stage G asks for it again in every group.
      for (const code::Symbol& sym : rev.symbols) rev.import_kind.push_back(contains_import(sym.kind) ? 1 : 0);
      for (std::size_t i = 0; i < rev.raw.size(); ++i) {
        if (rev.raw[i] == '\n') rev.line_feeds.push_back(i);
      }
    }
    files.emplace(file_index, std::move(record));
  }
  // The lines point into the stored bytes, so they are cut once the records
  // have their final place.
  for (auto& [index, record] : files) {
    for (Revision& rev : record.sides) rev.lines = split_lines(rev.raw);
  }

  // C. Coverage: the sources and the hunks name the same files.
  std::set<std::int64_t> hunk_files;
  for (const Json& h : hunks.as_array()) hunk_files.insert(integer_field(h, "file_index"));
  std::set<std::int64_t> source_files;
  for (const auto& [index, record] : files) source_files.insert(index);
  // Equality in both directions: a source without a hunk is refused just like a hunk without a
  // source. Several hunks may share a file, since the sets drop repeats. This is also why
  // files.at() below finds its record.
  if (hunk_files != source_files) refuse("exactly one revision pair required for each patched file");

  // D and E, hunk by hunk.
  std::map<std::pair<std::int64_t, std::string>, Group> groups;
  for (const Json& h : hunks.as_array()) {
    const Json& text_field = required(h, "text");
    const std::int64_t file_index = integer_field(h, "file_index");
    const std::int64_t hunk_index = integer_field(h, "index");
    if (!text_field.is_string()) throw core::WrongType("hunk text must be a string");
    const std::vector<std::string_view> lines = split_lines(text_field.as_string());
    if (lines.empty()) throw core::OutOfRange("hunk text holds no line");
    std::int64_t numbers[4] = {0, 0, 0, 0};
    bool present[4] = {false, false, false, false};
    if (!parse_header(lines[0], numbers, present)) refuse("unsupported hunk header");
    FileRecord& file = files.at(file_index);
    // Header lines count from 1, cursors from 0. For a new file, "@@ -0,0 +1,3 @@" puts the before
    // cursor at -1, which is harmless as long as no body line reads that side.
    std::int64_t cursor[2] = {numbers[0] - 1, numbers[2] - 1};
    // An omitted count means one line, so "@@ -5 +5 @@" expects one line on each side.
    const std::int64_t expected[2] = {present[1] ? numbers[1] : 1, present[3] ? numbers[3] : 1};
    std::int64_t consumed[2] = {0, 0};
    std::vector<std::int64_t> changed[2];
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      // The marker describes the line above it and is no content, so it moves no cursor and adds
      // to no count.
      if (line == "\\ No newline at end of file") continue;
      // A blank context line still needs its leading space; a wholly empty line is refused.
      if (line.empty() || (line[0] != ' ' && line[0] != '+' && line[0] != '-')) refuse("unsupported diff line");
      const std::string_view content = line.substr(1);
      for (int side = 0; side < 2; ++side) {
        // A removed line is checked against before, an added line against after, and a context
        // line against both.
        if ((line[0] == '+' && side == 0) || (line[0] == '-' && side == 1)) continue;
        const Revision& rev = file.sides[side];
        const std::int64_t pos = cursor[side];
        if (pos < 0 || pos >= static_cast<std::int64_t>(rev.lines.size()) ||
            rev.lines[static_cast<std::size_t>(pos)] != content) {
          refuse("patch does not match supplied revision");
        }
        // Stored counting from 1, to compare with Symbol::line. With "@@ -10,2 +10,3 @@" and the
        // body " a", "+x", " b", the added line is found at after position 10 and stored as 11;
        // the counts end at 2 and 3, as the header says.
        if (line[0] != ' ') changed[side].push_back(pos + 1);
        ++consumed[side];
        ++cursor[side];
      }
    }
    if (consumed[0] != expected[0] || consumed[1] != expected[1]) refuse("patch hunk count mismatch");

    bool touched_any = false;
    for (int side = 0; side < 2; ++side) {
      const Revision& rev = file.sides[side];
      std::vector<std::int64_t>& lines_changed = changed[side];
      std::sort(lines_changed.begin(), lines_changed.end());
      if (lines_changed.empty()) continue;
      for (const code::Symbol& sym : rev.symbols) {
        const std::int64_t end_line =
            1 + (std::lower_bound(rev.line_feeds.begin(), rev.line_feeds.end(), sym.end_byte) - rev.line_feeds.begin());
        const auto it = std::lower_bound(lines_changed.begin(), lines_changed.end(), static_cast<std::int64_t>(sym.line));
        if (it == lines_changed.end() || *it > end_line) continue;
        // The key leaves out the side, so the before and after forms of a symbol with the same
        // name share a group. An unnamed symbol is told apart by kind and line.
        const std::string name = !sym.name.empty() ? sym.name : sym.kind + ":" + std::to_string(sym.line);
        Group& g = groups[{file_index, name}];
        // `name` cannot be empty here, so an empty symbol marks a group that the map has just
        // created.
        if (g.symbol.empty()) {
          g.file_index = file_index;
          g.symbol = name;
        }
        g.hunks.insert(hunk_index);
        const RangeKey key{side, sym.start_byte, sym.end_byte};
        // A second hunk in the same symbol adds its index above but not the range again.
        if (g.range_keys.insert(key).second) g.ranges.push_back(key);
        touched_any = true;
      }
    }
    // Also reached by a hunk of context lines alone. The group has no ranges, so no names are
    // collected for it and its dependencies can only be imports.
    if (!touched_any) {
      Group g;
      g.file_index = file_index;
      g.symbol = "<top-level:" + std::to_string(hunk_index) + ">";
      g.hunks.insert(hunk_index);
      groups[{file_index, g.symbol}] = std::move(g);
    }
  }

  // F. The limit; the map already holds the groups in (file_index, symbol)
  // order, names compared by code point.
  if (groups.size() > kMaxGroups) refuse("diff group limit");

  // G. Dependency evidence, counting the bytes of every text the result
  // will hold before any is made.
  std::size_t output_bytes = 0;
  // Counts source text alone, not field names or digests. Text that appears in several groups is
  // charged for each of them, because the result holds a copy in each.
  auto charge = [&](std::size_t n) {
    output_bytes += n;
    if (output_bytes > kMaxOutputBytes) refuse("diff output size limit");
  };
  for (auto& [key, g] : groups) {
    const FileRecord& file = files.at(g.file_index);
    std::unordered_set<std::string> names;
    for (const RangeKey& r : g.ranges) {
      charge(r.end - r.start);
      // Names from both sides go into one set, so a word that occurs only in the after text can
      // also bring in a symbol of the before revision.
      add_names(std::string_view(file.sides[r.side].raw).substr(r.start, r.end - r.start), names);
    }
    for (int side = 0; side < 2; ++side) {
      const Revision& rev = file.sides[side];
      for (std::size_t i = 0; i < rev.symbols.size(); ++i) {
        const code::Symbol& sym = rev.symbols[i];
        // What the group already shows as a range is not repeated as its own evidence.
        if (g.range_keys.count(RangeKey{side, sym.start_byte, sym.end_byte}) != 0) continue;
        // An import is taken whether or not its name occurs; any other symbol needs its name among
        // the collected words.
        if (rev.import_kind[i] == 0 && names.count(sym.name) == 0) continue;
        // Tested before adding, so a group may hold exactly kMaxDependencies and fails on the next
        // one.
        if (g.dependencies.size() >= kMaxDependencies) refuse("diff dependency evidence limit");
        charge(sym.end_byte - sym.start_byte);
        g.dependencies.emplace_back(side, &sym);
      }
    }
  }

  // H. The result.
  JsonArray out;
  out.reserve(groups.size());
  for (const auto& [key, g] : groups) {
    const FileRecord& file = files.at(g.file_index);
    JsonArray hunk_list;
    // The set yields each hunk index once, in ascending order, whatever order the caller listed
    // the hunks in.
    for (std::int64_t h : g.hunks) hunk_list.push_back(Json(h));
    JsonArray ranges;
    // In order of discovery: by hunk as supplied, and within a hunk the before side first.
    for (const RangeKey& r : g.ranges) {
      const Revision& rev = file.sides[r.side];
      JsonObject o;
      o.set("side", std::string(kSides[r.side]));
      o.set("source_sha256", rev.sha256);
      o.set("start_byte", static_cast<std::int64_t>(r.start));
      o.set("end_byte", static_cast<std::int64_t>(r.end));
      o.set("text", rev.raw.substr(r.start, r.end - r.start));
      ranges.push_back(Json(std::move(o)));
    }
    JsonArray deps;
    // Before symbols precede after symbols, each side in the order of its outline.
    for (const auto& [side, sym] : g.dependencies) {
      const Revision& rev = file.sides[side];
      JsonObject o;
      o.set("side", std::string(kSides[side]));
      o.set("name", sym->name);
      o.set("kind", sym->kind);
      o.set("source_sha256", rev.sha256);
      o.set("start_byte", static_cast<std::int64_t>(sym->start_byte));
      o.set("end_byte", static_cast<std::int64_t>(sym->end_byte));
      o.set("text", rev.raw.substr(sym->start_byte, sym->end_byte - sym->start_byte));
      deps.push_back(Json(std::move(o)));
    }
    JsonObject o;
    o.set("file_index", g.file_index);
    o.set("symbol", g.symbol);
    o.set("hunks", Json(std::move(hunk_list)));
    o.set("ranges", Json(std::move(ranges)));
    o.set("dependencies", Json(std::move(deps)));
    o.set("dependency_method", "imports_and_lexical_local_symbols");
    out.push_back(Json(std::move(o)));
  }
  return Json(std::move(out));
}

}  // namespace brindlecoast::service::optimizer::diff_symbols
