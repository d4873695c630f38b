// Line-number gutters: reading a rendering back and numbering a skeleton.

#include <charconv>
#include <unordered_set>

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"
#include "brindlecoast/service/optimizer/code_elision/gutter.hpp"

namespace brindlecoast::service::optimizer::code_elision {

namespace {

// Takes line-number gutters off a text and puts them on a skeleton. line_gutter() reads one line,
// split_gutter() needs a gutter on each line and checks how the numbers run, and peel_gutters()
// repeats that for nested gutters. In the other direction, apply_gutter() leaves marker lines
// without a number and moves the count on by the lines they stand for; unnumbered_markers() finds
// such lines again. Numbers are capped at this value both ways, which keeps the counting within
// std::int64_t.
constexpr std::int64_t kMaxNumber = 999'999'999'999'999'999;

// A run of decimal digits of any script at `pos`: where it ends, how many
// code points it holds and its value (past kMaxNumber: `overflow`).
struct Digits {
  std::size_t end = 0;
  std::size_t count = 0;
  std::int64_t value = 0;
  bool overflow = false;
};

// Without a digit at `pos`, `count` is 0 and `end` is `pos`; callers tell "no number" from the
// number 0 by `count`.
Digits read_digits(std::string_view s, std::size_t pos) {
  Digits d;
  while (pos < s.size()) {
    std::size_t next = pos;
    int digit;
    const auto byte = static_cast<unsigned char>(s[pos]);
    if (byte < 0x80) {
      if (byte < '0' || byte > '9') break;
      digit = byte - '0';
      ++next;
    } else {
      digit = core::pychars::decimal_value(core::text::next(s, next));
      if (digit < 0) break;
    }
    if (const std::optional<std::int64_t> grown = core::arith::append_digit(d.value, digit, kMaxNumber)) {
      d.value = *grown;
    } else {
      // Scanning goes on so that `end` and `count` still cover the whole run; `value` means
      // nothing once this is set.
      d.overflow = true;
    }
    ++d.count;
    pos = next;
  }
  d.end = pos;
  return d;
}

// Word characters (letters, numbers, "_") from `pos`.
std::size_t skip_word(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!core::pychars::is_word(core::text::next(s, next))) break;
    pos = next;
  }
  return pos;
}

// `pos` may equal s.size(), but substr throws beyond it, so callers must stay within the text.
bool has_at(std::string_view s, std::size_t pos, std::string_view what) { return s.substr(pos, what.size()) == what; }

// `width` is a minimum: 7 at width 6 gets five blanks, and a longer number is written whole. The
// buffer holds any std::int64_t, so `ec` needs no test.
void append_number(std::string& out, std::int64_t number, std::size_t width) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  const auto length = static_cast<std::size_t>(end - digits);
  if (length < width) out.append(width - length, ' ');
  out.append(digits, length);
}

}  // namespace

namespace detail {

std::optional<Marker> find_marker(std::string_view line) {
  // A failed candidate does not end the search; a later MARK on the same line may still be a full
  // marker.
  for (std::size_t at = line.find(MARK); at != std::string_view::npos; at = line.find(MARK, at + 1)) {
    // "#" or "//", then at most one blank, right before the word.
    const auto opener_ends_at = [&](std::size_t end) {
      return (end >= 1 && line[end - 1] == '#') || (end >= 2 && has_at(line, end - 2, "//"));
    };
    if (!opener_ends_at(at) && !(at >= 1 && line[at - 1] == ' ' && opener_ends_at(at - 1))) continue;
    std::size_t pos = at + MARK.size();
    if (!has_at(line, pos, " h=")) continue;
    pos += 3;
    const std::size_t handle_end = skip_word(line, pos);
    if (handle_end == pos || !has_at(line, handle_end, " lines=")) continue;
    const Digits n = read_digits(line, handle_end + 7);
    if (n.count == 0) continue;
    // The handle is a view into `line` and lives no longer than it. Too large a count becomes
    // kMaxNumber instead of rejecting the marker.
    return Marker{line.substr(pos, handle_end - pos), n.overflow ? kMaxNumber : n.value};
  }
  return std::nullopt;
}

std::optional<std::string> peel_gutters(std::string_view text, bool strict, std::vector<GutterLevel>& levels,
                                        std::string_view separator) {
  std::optional<std::string> source;
  // Levels already in the caller's vector count towards the limit.
  while (levels.size() < kMaxGutterLevels) {
    std::optional<Gutter> gutter = split_gutter(source ? std::string_view(*source) : text, strict, separator);
    if (!gutter) break;
    levels.push_back({gutter->first, gutter->width});
    // Replaced only after split_gutter() has returned, since the view it read pointed into the old
    // string.
    source = std::move(gutter->source);
  }
  return source;
}

// For "  12\tx" and a tab this gives 2 blanks, 2 digits, number 12 and content at 5. Blanks and
// the separator alone also pass, with 0 digits: the form a marker line has.
std::optional<LineGutter> line_gutter(std::string_view line, std::string_view separator) {
  std::size_t pos = 0;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const std::size_t blanks = pos;
  const Digits digits = read_digits(line, pos);
  if (digits.overflow || !line.substr(digits.end).starts_with(separator)) return std::nullopt;
  return LineGutter{blanks, digits.count, digits.value, digits.end + separator.size()};
}

std::optional<Gutter> split_gutter(std::string_view text, bool strict, std::string_view separator) {
  const bool trailing = !text.empty() && text.back() == '\n';
  // Otherwise the final newline would open an empty last line, which has no gutter and would fail
  // the whole text.
  if (trailing) text.remove_suffix(1);
  // Fewer than two lines is never a rendering.
  if (text.find('\n') == std::string_view::npos) return std::nullopt;
  Gutter gutter;
  gutter.source.reserve(text.size());
  bool numbered = false;
  bool width_set = false;
  std::int64_t last = 0;
  std::size_t begin = 0;
  while (true) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(begin, end - begin);
    const std::optional<LineGutter> g = line_gutter(line, separator);
    if (!g) return std::nullopt;
    // The first padded line sets the width: four blanks before "98" make 6. Lines without padding
    // say nothing about it.
    if (g->blanks > 0 && !width_set) {
      gutter.width = g->blanks + g->digits;
      width_set = true;
    }
    if (g->digits > 0) {
      if (!numbered) {
        gutter.first = g->number;
      } else if (strict ? g->number != last + 1 : g->number <= last) {
        return std::nullopt;
      }
      numbered = true;
      last = g->number;
    } else if (strict) {
      return std::nullopt;
    }
    gutter.source.append(line.substr(g->content));
    if (end == text.size()) break;
    gutter.source.push_back('\n');
    begin = end + 1;
  }
  // Reached in lenient reading when every gutter is blank, which leaves no first number to report.
  if (!numbered) return std::nullopt;
  if (trailing) gutter.source.push_back('\n');
  return gutter;
}

}  // namespace detail

std::optional<Gutter> split_gutter(std::string_view text, bool strict) {
  return detail::split_gutter(text, strict, detail::TAB_GUTTER);
}

std::string apply_gutter(std::string_view skeleton, std::int64_t first, const Table* table, std::size_t width) {
  if (table == nullptr) return detail::apply_gutter(skeleton, first, nullptr, width);
  std::unordered_set<std::string_view> handles;
  for (const Elision& e : *table) handles.insert(e.handle);
  return detail::apply_gutter(skeleton, first, &handles, width);
}

namespace detail {

std::unordered_set<std::string> unnumbered_markers(std::string_view text, std::string_view separator) {
  std::unordered_set<std::string> handles;
  for (std::size_t at = text.find(MARK); at != std::string_view::npos;) {
    const std::size_t newline = text.rfind('\n', at);
    const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::size_t pos = begin;
    while (pos < end && text[pos] == ' ') ++pos;
    // The separator straight after the blanks means the line has no number; numbered lines are
    // passed over even if they hold a marker.
    if (text.substr(pos, end - pos).starts_with(separator)) {
      const std::size_t content = pos + separator.size();
      if (const std::optional<Marker> marker = find_marker(text.substr(content, end - content))) {
        handles.emplace(marker->handle);
      }
    }
    // Resumes at the line's end, so a line with several MARKs is examined once.
    at = end == text.size() ? std::string_view::npos : text.find(MARK, end);
  }
  return handles;
}

std::string apply_gutter(std::string_view skeleton, std::int64_t first,
                         const std::unordered_set<std::string_view>* handles, std::size_t width,
                         std::string_view separator) {
  const bool trailing = !skeleton.empty() && skeleton.back() == '\n';
  if (trailing) skeleton.remove_suffix(1);
  std::string out;
  // An empty skeleton has no line to number, while a lone newline is one empty line and gets a
  // number.
  if (skeleton.empty() && !trailing) return out;
  out.reserve(skeleton.size() + skeleton.size() / 8 + width + 16);
  std::int64_t counter = first;
  std::size_t next_mark = skeleton.find(MARK);
  std::size_t begin = 0;
  while (true) {
    std::size_t end = skeleton.find('\n', begin);
    if (end == std::string_view::npos) end = skeleton.size();
    const std::string_view line = skeleton.substr(begin, end - begin);
    // Searches again only once the last hit lies behind this line; npos is never behind, so a
    // skeleton without further marks is not rescanned.
    if (next_mark < begin) next_mark = skeleton.find(MARK, begin);
    std::optional<detail::Marker> marker;
    if (next_mark < end) {
      marker = detail::find_marker(line);
      // A marker whose handle is not in the set is ordinary source and is numbered like any other
      // line.
      if (marker && handles != nullptr && !handles->contains(marker->handle)) marker.reset();
    }
    if (marker) {
      out.append(width, ' ');
      // With the count at 10, a marker for 8 lines makes the next number 18. Comparing by
      // subtraction avoids overflow before the cap applies.
      counter = marker->lines > kMaxNumber - counter ? kMaxNumber : counter + marker->lines;
    } else {
      append_number(out, counter, width);
      if (counter < kMaxNumber) ++counter;
    }
    out.append(separator);
    out.append(line);
    if (end == skeleton.size()) break;
    out.push_back('\n');
    begin = end + 1;
  }
  if (trailing) out.push_back('\n');
  return out;
}

}  // namespace detail

}  // namespace brindlecoast::service::optimizer::code_elision
