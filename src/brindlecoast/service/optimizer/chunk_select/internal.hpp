#pragma once
// Pieces the module's files share.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/service/optimizer/chunk_select.hpp"

namespace brindlecoast::service::optimizer::chunk_select::detail {

// Each unit's text without its line feed.
std::vector<std::u32string_view> line_texts(std::u32string_view text, const std::vector<Range>& cuts);

// Empty or only white space.
bool blank(std::u32string_view line) noexcept;

// Calls `visit` with each term of `s` (as terms() finds them, repeats
// included), without building the set.
void for_each_term(std::string_view s, const std::function<void(std::string_view)>& visit);

// The text as code points and back (generalized UTF-8).
std::u32string code_points(std::string_view text);
std::string utf8(std::u32string_view text);

}  // namespace brindlecoast::service::optimizer::chunk_select::detail
