#pragma once
// Helpers shared by the files of the operator command line.

#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::cli {

// The indented form of printed records: two spaces per level, non-ASCII
// escaped, members in insertion order.
std::string indented_json(const core::Json& value);

// A text as bytes for the operating system and the terminal: lone surrogates
// U+DC80..U+DCFF (bytes that arrived undecodable) become those bytes again;
// other lone surrogates become U+FFFD.
std::string to_os_bytes(std::string_view text);

}  // namespace brindlecoast::service::cli
