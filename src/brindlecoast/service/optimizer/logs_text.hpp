#pragma once
// Text helpers shared by the line-oriented encoders (numbered gutters, log
// templates, log transport). Not for use outside service/optimizer.
//
// Line pieces: a text cut after every line boundary, each piece keeping its
// boundary. The boundaries are "\r\n" (one boundary), "\n", "\r", U+000B,
// U+000C, U+001C, U+001D, U+001E, U+0085, U+2028 and U+2029 (the set of
// Python's str.splitlines), so encoder and decoder always cut the same way.
//
// JSON quoting: one JSON string literal in the raw style (only the double
// quote, the backslash and characters below U+0020 escaped) or the ASCII
// style (also every character outside U+0020..U+007E, as UTF-16 units).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindlecoast::service::optimizer::text_support {

// Byte length of the line boundary that starts at byte `pos` of `text`
// (0 when none starts there).
std::size_t boundary_at(std::string_view text, std::size_t pos) noexcept;

// Calls `visit(piece)` for every line piece in order.
template <typename Visit>
void for_each_piece(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t b = boundary_at(text, pos);
    if (b == 0) {
      ++pos;
      continue;
    }
    pos += b;
    visit(text.substr(start, pos - start));
    start = pos;
  }
  if (start < text.size()) visit(text.substr(start));
}

// The line pieces of `text`; an empty text has none.
std::vector<std::string_view> line_pieces(std::string_view text);

// The lines with their boundaries removed; a final boundary does not start an
// empty line.
std::vector<std::string_view> bare_lines(std::string_view text);

// Appends the JSON string literal of `text` (quotes included). Lone
// surrogates are written as themselves in the raw style and as their escape
// in the ASCII style.
void append_quoted(std::string& out, std::string_view text, bool ascii);
std::string quoted(std::string_view text, bool ascii);

}  // namespace brindlecoast::service::optimizer::text_support
