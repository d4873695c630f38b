/*
 * Builds the text of one expansion call's tool result by looking up each requested handle in the
 * resolved bodies, in request order.
 */
#include "brindlecoast/service/tool_loop.hpp"

#include <unordered_map>

namespace brindlecoast::service::tool_loop {

std::string render_bodies(const std::vector<std::string>& handles,
                          const std::vector<std::pair<std::string, std::string>>& bodies) {
  if (handles.empty()) return "# pelmora_expand_code: no handles requested";
  std::unordered_map<std::string_view, std::string_view> found;
  found.reserve(bodies.size());
  // The views borrow from `bodies`, and emplace keeps the first text when a handle is listed
  // twice.
  for (const auto& [handle, text] : bodies) found.emplace(handle, text);
  std::string out;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (i) out += "\n\n";
    out += "# pelmora:body h=";
    out += handles[i];
    const auto body = found.find(handles[i]);
    if (body == found.end()) {
      out += " \u2014 not found (expired or unknown)";
    } else {
      out += '\n';
      out += body->second;
    }
  }
  return out;
}

}  // namespace brindlecoast::service::tool_loop
