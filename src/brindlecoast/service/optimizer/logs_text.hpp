#pragma once
// Text helpers shared by the line-oriented encoders (numbered gutters, log
// templates, log transport). Not for use outside service/optimizer.
//
// Line pieces: a text cut after every line boundary of Python's
// str.splitlines (core::pychars), each piece keeping its boundary, so encoder
// and decoder always cut the same way.
//
// JSON quoting: one JSON string literal in the raw style (only the double
// quote, the backslash and characters below U+0020 escaped) or the ASCII
// style (also every character outside U+0020..U+007E, as UTF-16 units).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/pychars.hpp"

namespace brindlecoast::service::optimizer::text_support {

// Calls `visit(piece)` for every line piece in order.
template <typename Visit>
void for_each_piece(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t b = core::pychars::line_break_at(text, pos);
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

// The lines with their boundaries removed; a final boundary does not start an
// empty line.
std::vector<std::string_view> bare_lines(std::string_view text);

// Appends the JSON string literal of `text` (quotes included). Lone
// surrogates are written as themselves in the raw style and as their escape
// in the ASCII style.
void append_quoted(std::string& out, std::string_view text, bool ascii);
std::string quoted(std::string_view text, bool ascii);

}  // namespace brindlecoast::service::optimizer::text_support
