// Structural chunks: units (lines, long lines cut), then spans (the banner,
// search-result file groups or blank-line blocks, bounded windows, short
// spans merged forward).

#include <algorithm>
#include <optional>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/service/optimizer/chunk_select.hpp"
#include "brindlecoast/service/optimizer/chunk_select/internal.hpp"
#include "brindlecoast/service/optimizer/chunk_select/patterns.hpp"

namespace brindlecoast::service::optimizer::chunk_select {

namespace {

// Cuts a text first into units (lines, or pieces of long lines) and then into spans, which are
// ranges of unit indexes. split() calls units(), drops the line feeds through line_texts(), and
// then finds the banner, groups the rest, bounds the groups by windows and merges short ones
// forward. The order matters: merging sees windows already within max_lines and keeps to that
// limit itself. The ranges stay contiguous and non-empty from stage to stage.
constexpr std::size_t kBannerBlankLimit = 8;
constexpr std::size_t kSearchProbe = 50;
constexpr std::size_t kSearchHits = 5;

}  // namespace

std::vector<Range> units(std::u32string_view text, std::size_t max_chars) {
  if (max_chars < 1) throw core::InvalidValue("max_chars must be at least 1");
  std::vector<Range> out;
  const std::size_t n = text.size();
  // With the default 800 a line of up to 1200 code points stays whole, while one of 1300 without
  // spaces becomes pieces of 800 and 500.
  const std::size_t long_line = max_chars * 3 / 2;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t feed = text.find(U'\n', i);
    const std::size_t end = feed == std::u32string_view::npos ? n : feed + 1;
    if (end - i > long_line) {
      std::size_t k = i;
      while (end - k > max_chars) {
        // The last plain space in [k + max_chars / 2, k + max_chars).
        const std::size_t low = k + max_chars / 2;
        // The fallback is a hard cut at max_chars. A space found instead stays at the end of its
        // piece, and either cut lies beyond k, so the loop always advances.
        std::size_t cut = k + max_chars;
        for (std::size_t q = k + max_chars; q > low; --q) {
          if (text[q - 1] == U' ') {
            if (q - 1 > k) cut = q;
            break;
          }
        }
        out.emplace_back(k, cut);
        k = cut;
      }
      out.emplace_back(k, end);
    } else {
      out.emplace_back(i, end);
    }
    i = end;
  }
  return out;
}

namespace detail {

std::vector<std::u32string_view> line_texts(std::u32string_view text, const std::vector<Range>& cuts) {
  std::vector<std::u32string_view> lines;
  lines.reserve(cuts.size());
  for (const auto& [a, b] : cuts) {
    std::u32string_view line = text.substr(a, b - a);
    while (!line.empty() && line.back() == U'\n') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

bool blank(std::u32string_view line) noexcept {
  return std::all_of(line.begin(), line.end(), [](char32_t c) { return core::pychars::is_space(c); });
}

}  // namespace detail

Split split(std::u32string_view text, std::size_t max_lines, std::size_t min_chars, std::size_t max_chars) {
  if (max_lines < 1) throw core::InvalidValue("max_lines must be at least 1");
  Split result;
  // Units use their own default length; this function's max_chars bounds the blocks further down.
  result.units = units(text);
  const std::vector<std::u32string_view> lines = detail::line_texts(text, result.units);
  const std::size_t count = lines.size();

  std::vector<Range> spans;
  // Banner lines are accepted at any index, blank ones only at indexes 0 to 7, so a blank line at
  // index 8 ends the banner.
  std::size_t i = 0;
  while (i < count && (patterns::banner(lines[i]) || (i < kBannerBlankLimit && detail::blank(lines[i])))) ++i;
  const std::size_t body_start = i;
  if (i > 0) spans.emplace_back(0, i);

  std::size_t hits = 0;
  for (std::size_t j = i; j < std::min(count, i + kSearchProbe); ++j) {
    if (patterns::search(lines[j])) ++hits;
  }
  if (hits >= kSearchHits) {
    // A new group at each matching line whose path differs from the last
    // matching line's; other lines stay with the group before them.
    std::optional<std::u32string_view> current;
    std::size_t s = i;
    for (std::size_t j = i; j < count; ++j) {
      std::optional<std::u32string_view> key = current;
      if (std::optional<std::size_t> path = patterns::search(lines[j])) key = lines[j].substr(0, *path);
      // Needing j > s avoids an empty span when the first body line matches. With i = 0, two
      // matches on path a, a non-matching line and a match on path b give [0, 3) and [3, 4).
      if (key != current && j > s) {
        spans.emplace_back(s, j);
        s = j;
      }
      current = key;
    }
    spans.emplace_back(s, count);
  } else {
    std::size_t s = i;
    std::size_t size = 0;
    // The extra round at j == count closes the last block.
    for (std::size_t j = i; j <= count; ++j) {
      // A blank line opens the next block rather than ending the last. The size is tested before
      // line j is added, so a block can pass max_chars by its last line: at 2990 an 800-character
      // line still joins, and the block closes at 3791.
      if (j == count || (j > s && detail::blank(lines[j])) || j - s >= max_lines || size >= max_chars) {
        if (j > s) spans.emplace_back(s, j);
        s = j;
        size = 0;
      }
      if (j != count) size += lines[j].size() + 1;
    }
  }

  std::vector<Range> windows;
  for (const auto& [a, b] : spans) {
    // A span of 95 units with max_lines 40 becomes windows of 40, 40 and 15; a long banner is cut
    // the same way.
    for (std::size_t s = a; s < b; s += max_lines) windows.emplace_back(s, std::min(b, s + max_lines));
  }

  // Only the earlier span's text is measured, as it stands.
  std::vector<Range> merged;
  std::size_t merged_chars = 0;  // length of the last merged span's joined text
  const auto joined_length = [&](std::size_t a, std::size_t b) {
    // The line feeds between the lines; a range must not be empty, or this subtraction would wrap.
    std::size_t length = b - a - 1;
    for (std::size_t k = a; k < b; ++k) length += lines[k].size();
    return length;
  };
  for (const auto& [s, e] : windows) {
    if (!merged.empty()) {
      auto& [a, b] = merged.back();
      // Spans that start in the banner absorb nothing, so body text never joins it. With min_chars
      // 240, a span of 100 takes in one of 150 and measures 251, after which it takes no more.
      if (a >= body_start && e - a <= max_lines && merged_chars < min_chars) {
        merged_chars += 1 + joined_length(s, e);
        b = e;
        continue;
      }
    }
    merged.emplace_back(s, e);
    merged_chars = joined_length(s, e);
  }

  std::size_t start = 0;
  for (const auto& [a, b] : merged) {
    result.spans.emplace_back(start, b);
    start = b;
  }
  if (!result.spans.empty() && result.spans.back().second < count) result.spans.back().second = count;
  result.header = body_start > 0;
  return result;
}

}  // namespace brindlecoast::service::optimizer::chunk_select
