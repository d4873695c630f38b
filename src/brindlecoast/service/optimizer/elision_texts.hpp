#pragma once
// What code elision reads off a text or a path without parsing it: the
// marker word of elided bodies, the execution-result header of shell tools
// and the language a path's suffix names. Free of parsers, so the engine
// reads its texts with these while the parsing work (code_elision.hpp) comes
// through its hook.
//
// Everything here is free of shared mutable state and may run on any number
// of threads at once.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::elision_texts {

// The marker word every elided-body line carries once.
inline constexpr std::string_view MARK = "pelmora:body";

// (header, rest): a known successful execution-result header ("Script
// completed" with wall time and "Output:", or "Chunk ID:" with wall time,
// exit code 0, an optional token count and "Output:" or "Final output:") and
// the output behind it; ("", text) when the text starts with neither or says
// anywhere that it was truncated or compressed. header + rest == text.
std::pair<std::string_view, std::string_view> split_tool_envelope(std::string_view text);

// The language `languages` (a map from lower-case suffix with its dot to
// language name; null: the shipped table) gives for the last suffix of the
// path's final component, lower-cased; absent for an empty path, an unknown
// suffix or a value that is not a text.
std::optional<std::string> language_for_path(std::string_view path, const core::Json* languages = nullptr);

}  // namespace brindlecoast::service::optimizer::elision_texts
