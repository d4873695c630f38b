// read_code's token budget: a text too large for one tool result is shown
// up to the budget, and the rest as handles of line runs with their outline.

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/standalone/codec/wire.hpp"
#include "pelmora_shell/review_mcp.hpp"

namespace pelmora_shell::review_mcp {

namespace core = brindlecoast::core;
namespace codec = brindlecoast::standalone::codec;

namespace {

// The names an outline line shows for a run, and the runs an outline holds.
constexpr std::size_t kNamesPerRun = 6;
constexpr std::size_t kMaxRuns = 64;

struct Line {
  std::size_t begin;
  std::size_t end;  // past its line feed, if any
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    out.push_back({pos, end});
    pos = end;
  }
  return out;
}

bool name_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// "def name", "class Name", ... for a line that opens a top-level
// definition (no indentation), else empty.
std::string definition(std::string_view line) {
  for (const std::string_view lead : {"async def ", "def ", "class ", "function ", "export function ",
                                      "export class ", "func ", "fn ", "pub fn ", "struct ", "interface "}) {
    if (!line.starts_with(lead)) continue;
    std::size_t end = lead.size();
    while (end < line.size() && name_char(line[end])) ++end;
    if (end == lead.size()) return {};
    return std::string(line.substr(0, end));
  }
  return {};
}

// Whether `line` opens the definition of one of `wanted`, at any depth.
bool defines(std::string_view line, const std::set<std::string>& wanted) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  const std::string name = definition(line);
  if (name.empty()) return false;
  const std::size_t space = name.rfind(' ');
  return wanted.contains(name.substr(space + 1));
}

bool top_level(std::string_view line) noexcept {
  return !line.empty() && line.front() != ' ' && line.front() != '\t' && line.front() != '\n';
}

}  // namespace

std::string Session::_fit(const std::string& text, std::size_t budget, const std::set<std::string>& wanted) {
  if (codec::tokens_below(text, budget + 1) <= budget) return text;
  const std::vector<Line> lines = lines_of(text);
  const std::string_view all(text);
  const auto line_at = [&](std::size_t i) { return all.substr(lines[i].begin, lines[i].end - lines[i].begin); };
  // The lines that open a named function: the definitions that stand in
  // the runs are shown in full after their run's outline line, in order,
  // within half the budget.
  std::vector<bool> named(lines.size(), false);
  bool any_named = false;
  if (!wanted.empty()) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      named[i] = defines(line_at(i), wanted);
      any_named = any_named || named[i];
    }
  }
  // The end (exclusive) of the definition that opens at line `k`: the lines
  // after it that are blank or indented deeper, and a closing line at its
  // own depth ("}", "end").
  const auto indent_of = [&](std::size_t i) {
    const std::string_view line = line_at(i);
    std::size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
  };
  const auto blank_line = [&](std::size_t i) {
    const std::string_view line = line_at(i);
    return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
  };
  const auto block_end = [&](std::size_t k) {
    const std::size_t depth = indent_of(k);
    std::size_t end = k + 1;
    std::size_t last = end;  // past the last line that is not blank
    while (end < lines.size() && (blank_line(end) || indent_of(end) > depth)) {
      ++end;
      if (!blank_line(end - 1)) last = end;
    }
    if (end < lines.size() && indent_of(end) == depth) {
      const std::string_view closing = line_at(end).substr(depth);
      if (closing.starts_with("}") || closing.starts_with("end")) last = end + 1;
    }
    return last;
  };
  // What the named definitions take, their headings included; never more
  // than half the budget.
  std::size_t named_room = 0;
  for (std::size_t k = 0; any_named && k < lines.size() && named_room < budget / 2; ++k) {
    if (!named[k]) continue;
    const std::size_t end = block_end(k);
    named_room += 16 + codec::tokens_below(all.substr(lines[k].begin, lines[end - 1].end - lines[k].begin), budget);
  }
  named_room = std::min(named_room, budget / 2);

  // The lines from `first` on, cut into runs at top-level lines, each of
  // about `budget` characters (a quarter of the budget in tokens; more when
  // the rest would need more than kMaxRuns runs), and the outline of them.
  struct Runs {
    std::string outline;
    std::vector<std::pair<std::string, std::string>> handles;  // handle, exact text
  };
  const auto runs_from = [&](std::size_t first) {
    Runs out;
    std::size_t named_left = named_room;
    const std::size_t rest = text.size() - lines[first].begin;
    const std::size_t run_chars = std::max(budget, (rest + kMaxRuns - 1) / kMaxRuns);
    out.outline = "\n[read_code budget: lines 1-" + std::to_string(first) + " of " + std::to_string(lines.size()) +
                  " shown; the rest follows as runs of lines, each behind a handle: expand returns its exact text]\n";
    std::size_t i = first;
    while (i < lines.size()) {
      const std::size_t start = i;
      std::vector<std::string> names;
      std::size_t more = 0;
      bool holds_named = false;
      do {
        holds_named = holds_named || named[i];
        std::string name = definition(line_at(i));
        if (!name.empty()) {
          if (names.size() < kNamesPerRun) {
            names.push_back(std::move(name));
          } else {
            ++more;
          }
        }
        ++i;
      } while (i < lines.size() && lines[i].begin - lines[start].begin < 2 * run_chars &&
               !(lines[i].begin - lines[start].begin >= run_chars && top_level(line_at(i))));
      std::string run(all.substr(lines[start].begin, lines[i - 1].end - lines[start].begin));
      std::string handle = core::sha256_hex(run).substr(0, 12);
      out.outline += "- lines " + std::to_string(start + 1) + "-" + std::to_string(i) + " h=" + handle;
      for (std::size_t k = 0; k < names.size(); ++k) out.outline += (k == 0 ? ": " : ", ") + names[k];
      if (more > 0) out.outline += " (+" + std::to_string(more) + " more)";
      out.outline += '\n';
      // Each named definition of the run, in full after its outline line.
      for (std::size_t k = holds_named ? start : i; k < i; ++k) {
        if (!named[k]) continue;
        const std::size_t end = block_end(k);
        const std::string block(all.substr(lines[k].begin, lines[end - 1].end - lines[k].begin));
        const std::size_t cost = codec::tokens_below(block, named_left + 1);
        if (cost > named_left) continue;
        named_left -= cost;
        out.outline += "  named, lines " + std::to_string(k + 1) + "-" + std::to_string(end) + " in full:\n" + block;
        if (!block.ends_with('\n')) out.outline += '\n';
      }
      out.handles.emplace_back(std::move(handle), std::move(run));
    }
    return out;
  };
  const auto keep = [&](Runs& runs) {
    for (auto& [handle, run] : runs.handles) tables_[handle] = std::move(run);
  };

  // The head gets what the outline leaves (at most kMaxRuns lines of it);
  // when the whole is still over, the head shrinks by a tenth and again.
  std::size_t room = budget - std::min(budget, kMaxRuns * 32 + named_room);
  for (int pass = 0; pass < 8; ++pass) {
    // The longest run of whole lines within `room`, counted line by line.
    std::size_t used = 0;
    std::size_t first = 0;
    while (first + 1 < lines.size()) {
      const std::size_t cost = codec::tokens_below(line_at(first), room - used + 1);
      if (used + cost > room) break;
      used += cost;
      ++first;
    }
    Runs runs = runs_from(first);
    std::string shown = text.substr(0, lines[first].begin) + runs.outline;
    if (codec::tokens_below(shown, budget + 1) <= budget) {
      keep(runs);
      return shown;
    }
    room = room / 10 * 9;
  }
  Runs runs = runs_from(0);
  keep(runs);
  return std::move(runs.outline);
}

}  // namespace pelmora_shell::review_mcp
