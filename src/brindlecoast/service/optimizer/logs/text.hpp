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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/pychars.hpp"

namespace brindlecoast::service::optimizer::text_support {

// Calls `visit(piece)` for every line piece in order.
template <typename Visit>
void for_each_piece(std::string_view text, Visit&& visit) {
  core::pychars::for_each_line(text, [&](std::string_view line, std::size_t boundary) {
    visit(std::string_view(line.data(), line.size() + boundary));
  });
}

// A candidate's "no offer", with the reason written to `refusal` when the
// caller asks for it.
inline std::nullopt_t refused(std::string_view* refusal, std::string_view why) noexcept {
  if (refusal != nullptr) *refusal = why;
  return std::nullopt;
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
