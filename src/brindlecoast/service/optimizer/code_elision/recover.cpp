// Recovery of elided bodies: marker lines replaced by their exact originals.

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "brindlecoast/service/optimizer/code_elision/gutter.hpp"

namespace brindlecoast::service::optimizer::code_elision {

namespace {

using Lookup = std::unordered_map<std::string_view, const Elision*>;

// True when a line boundary (str.splitlines) ends right before byte `pos`,
// i.e. a line starts there.
bool line_starts_at(std::string_view s, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b = at(pos - 1);
  if (b == '\r') return pos >= s.size() || s[pos] != '\n';  // the middle of "\r\n" is no line start
  if (b == '\n' || b == 0x0B || b == 0x0C || b == 0x1C || b == 0x1D || b == 0x1E) return true;
  if (b == 0x85) return pos >= 2 && at(pos - 2) == 0xC2;
  if (b == 0xA8 || b == 0xA9) return pos >= 3 && at(pos - 3) == 0xE2 && at(pos - 2) == 0x80;
  return false;
}

// The handle of a marker line: the rest of its first white-space-separated
// word that begins with "h=", "" when it has none.
std::string_view marker_handle(std::string_view trimmed) {
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    std::size_t next = pos;
    while (next < trimmed.size()) {  // skip white space
      std::size_t after = next;
      if (!core::pychars::is_space(core::text::next(trimmed, after))) break;
      next = after;
    }
    const std::size_t word = next;
    while (next < trimmed.size()) {  // the word
      std::size_t after = next;
      if (core::pychars::is_space(core::text::next(trimmed, after))) break;
      next = after;
    }
    if (next > word && trimmed.substr(word).starts_with("h=")) return trimmed.substr(word + 2, next - word - 2);
    pos = next;
  }
  return {};
}

std::string recover_lines(std::string_view skeleton, const Lookup& lookup) {
  if (lookup.empty()) return std::string(skeleton);
  std::string out;
  out.reserve(skeleton.size() * 2);
  std::size_t copied = 0;  // skeleton bytes handled so far; always a line start
  std::size_t search = 0;
  for (std::size_t at; (at = skeleton.find(MARK, search)) != std::string_view::npos;) {
    std::size_t start = at;
    while (start > copied && !line_starts_at(skeleton, start)) --start;
    std::size_t end = at;
    while (end < skeleton.size()) {
      const std::size_t width = core::pychars::detail::kMayStartLineBreak[static_cast<unsigned char>(skeleton[end])]
                                    ? core::pychars::line_break_at(skeleton, end)
                                    : 0;
      if (width > 0) {
        end += width;
        break;
      }
      ++end;
    }
    search = end;
    const std::string_view trimmed = core::pychars::strip(skeleton.substr(start, end - start));
    if (!trimmed.starts_with("...") && !trimmed.starts_with("//")) continue;
    const auto found = lookup.find(marker_handle(trimmed));
    if (found == lookup.end()) continue;
    out.append(skeleton.substr(copied, start - copied));
    out.append(found->second->original);
    copied = end;
  }
  out.append(skeleton.substr(copied));
  return out;
}

// `skeleton` recovered inside every gutter ending in `separator` that it
// carries.
std::string recover_numbered(std::string_view skeleton, std::string_view separator, const Lookup& lookup) {
  // Each gutter, outermost first, with the markers it counts: the ones on
  // lines without a number. A line of the file that only reads like a marker
  // carries its number; a marker left in place keeps its empty gutter and
  // its lines, whether the table holds its handle or not.
  struct Level {
    detail::GutterLevel gutter;
    std::unordered_set<std::string> markers;
  };
  std::vector<Level> levels;
  std::optional<std::string> source;
  while (levels.size() < detail::kMaxGutterLevels) {
    const std::string_view current = source ? std::string_view(*source) : skeleton;
    std::optional<Gutter> gutter = detail::split_gutter(current, false, separator);
    if (!gutter) break;
    levels.push_back({{gutter->first, gutter->width}, detail::unnumbered_markers(current, separator)});
    source = std::move(gutter->source);
  }
  if (!source) return recover_lines(skeleton, lookup);
  std::string text = recover_lines(*source, lookup);
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    const std::unordered_set<std::string_view> counted(level->markers.begin(), level->markers.end());
    text = detail::apply_gutter(text, level->gutter.first, &counted, level->gutter.width, separator);
  }
  return text;
}

std::string recover_with(std::string_view skeleton, const Lookup& lookup) {
  // A client's read result: its head and tail come back as they are.
  if (const std::optional<ReadResult> read = split_read_result(skeleton, false)) {
    std::string text(read->head);
    text.append(recover_numbered(read->body, read->separator, lookup));
    text.append(read->tail);
    return text;
  }
  return recover_numbered(skeleton, detail::TAB_GUTTER, lookup);
}

}  // namespace

std::string recover(std::string_view skeleton, const Table& table) {
  Lookup lookup;
  for (const Elision& e : table) lookup.emplace(e.handle, &e);
  return recover_with(skeleton, lookup);
}

std::string recover(std::string_view skeleton, const Table& table, const std::vector<std::string>& handles) {
  Lookup all;
  for (const Elision& e : table) all.emplace(e.handle, &e);
  Lookup lookup;
  for (const std::string& handle : handles) {
    if (const auto found = all.find(handle); found != all.end()) lookup.insert(*found);
  }
  return recover_with(skeleton, lookup);
}

}  // namespace brindlecoast::service::optimizer::code_elision
