#pragma once
// Text as the review server reads it and counts it.

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmora_shell::review_mcp {

// Bytes read as UTF-8, undecodable bytes replaced by U+FFFD, then "\r\n"
// and lone "\r" made "\n".
std::string text_of(std::string_view bytes);

// Length in code points.
std::size_t chars(std::string_view text) noexcept;

// The first `count` code points of `text`.
std::string_view first_chars(std::string_view text, std::size_t count) noexcept;

}  // namespace pelmora_shell::review_mcp
