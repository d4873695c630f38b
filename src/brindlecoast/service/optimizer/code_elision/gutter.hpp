#pragma once
// Gutter and marker helpers that elide() and recover() share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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

// The handles of the markers that stand on lines without a number in the
// gutter of `text` (a line-numbered rendering): the markers it counts.
std::unordered_set<std::string> unnumbered_markers(std::string_view text);

// apply_gutter, with the handles of the markers it counts given directly
// (every marker when `handles` is null).
std::string apply_gutter(std::string_view skeleton, std::int64_t first,
                         const std::unordered_set<std::string_view>* handles, std::size_t width);

// The source inside every gutter of `text` (read strictly or leniently),
// appending each gutter to `levels`, outermost first; nothing when the text
// has none.
std::optional<std::string> peel_gutters(std::string_view text, bool strict, std::vector<GutterLevel>& levels);

}  // namespace brindlecoast::service::optimizer::code_elision::detail
