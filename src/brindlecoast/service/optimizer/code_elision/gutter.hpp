#pragma once
// Gutter and marker helpers that elide() and recover() share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "brindlecoast/service/optimizer/code_elision.hpp"

namespace brindlecoast::service::optimizer::code_elision::detail {

// The marker a line carries (the leftmost "#"/"//", optional blank, MARK,
// " h=<word>", " lines=<digits>"), as apply_gutter counts it.
struct Marker {
  std::string_view handle;
  std::int64_t lines;
};
std::optional<Marker> find_marker(std::string_view line);

// A text numbered once more than this is read as numbered this many times:
// every further reading is a pass over the whole text, and nothing numbers
// a file twice, let alone nine times.
inline constexpr std::size_t kMaxGutterLevels = 8;

struct GutterLevel {
  std::int64_t first;
  std::size_t width;
};

// What ends a line's gutter: a tab, as file-read tools number lines like
// `cat -n`, or a colon and a blank ("12: "), as opencode's read tool does;
// the second is read only inside opencode's read results (split_read_result).
inline constexpr std::string_view TAB_GUTTER = "\t";
inline constexpr std::string_view COLON_GUTTER = ": ";

// The gutter that starts `line` (blanks, decimal digits of any script, then
// `separator`): how many blanks and digits, the number (0 without digits)
// and where the content starts. Nothing for a line without one, or with a
// number above 999,999,999,999,999,999 (leading zeros are no part of it).
struct LineGutter {
  std::size_t blanks;
  std::size_t digits;
  std::int64_t number;
  std::size_t content;
};
std::optional<LineGutter> line_gutter(std::string_view line, std::string_view separator);

// split_gutter with the gutter ending in `separator`.
std::optional<Gutter> split_gutter(std::string_view text, bool strict, std::string_view separator);

// The handles of the markers that stand on lines without a number in the
// gutter of `text` (a line-numbered rendering): the markers it counts.
std::unordered_set<std::string> unnumbered_markers(std::string_view text, std::string_view separator = TAB_GUTTER);

// apply_gutter, with the handles of the markers it counts given directly
// (every marker when `handles` is null) and the gutter ending in
// `separator`.
std::string apply_gutter(std::string_view skeleton, std::int64_t first,
                         const std::unordered_set<std::string_view>* handles, std::size_t width,
                         std::string_view separator = TAB_GUTTER);

// The source inside every gutter of `text` (read strictly or leniently),
// appending each gutter to `levels`, outermost first; nothing when the text
// has none.
std::optional<std::string> peel_gutters(std::string_view text, bool strict, std::vector<GutterLevel>& levels,
                                        std::string_view separator = TAB_GUTTER);

}  // namespace brindlecoast::service::optimizer::code_elision::detail
