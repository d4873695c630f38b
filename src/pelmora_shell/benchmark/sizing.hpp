#pragma once
// The pieces of Claude Code sizing that see one line's bytes, for the tests
// and the fuzz target.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora_shell::benchmark {

// The sum of the three input figures written in the 800 characters of
// `line` that begin at byte `usage_at` (where "usage": stands); a figure
// without a match, or past int64, counts as 0.
std::int64_t usage_window_context(std::string_view line, std::size_t usage_at);

// The first "msg_" id of the line as text, or nothing.
std::optional<std::string> message_key(std::string_view line);

}  // namespace pelmora_shell::benchmark
