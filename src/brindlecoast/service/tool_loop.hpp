#pragma once
// The expansion tool, through which the model fetches the exact texts behind
// recovery markers (elided bodies, hidden ranges, stale reads, cold history).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlecoast::service::tool_loop {

inline constexpr std::string_view EXPAND_TOOL_NAME = "pelmora_expand_code";

// The tool-result text of one expansion call: per handle, in the order given,
// "# pelmora:body h=<handle>", a line feed and the exact text, or the header
// and " — not found (expired or unknown)" for a handle `bodies` lacks; parts
// joined by a blank line. No handles: "# pelmora_expand_code: no handles
// requested".
std::string render_bodies(const std::vector<std::string>& handles,
                          const std::vector<std::pair<std::string, std::string>>& bodies);

}  // namespace brindlecoast::service::tool_loop
