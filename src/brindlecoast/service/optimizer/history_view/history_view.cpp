// Opaque state and authority wording.

#include "brindlecoast/service/optimizer/history_view.hpp"

#include <algorithm>
#include <vector>

#include "brindlecoast/service/optimizer/prose/keywords.hpp"

namespace brindlecoast::service::optimizer::history_view {

namespace {

constexpr std::array<std::string_view, 10> kProtectedWords = {
    "must",  "never",   "do not",    "constraint", "requirement",
    "error", "failed", "warning", "traceback",  "permission denied"};

// An exact comparison: "Thinking" or "thinking_budget" does not count.
bool is_opaque_name(std::string_view name) {
  return std::find(OPAQUE.begin(), OPAQUE.end(), name) != OPAQUE.end();
}

}  // namespace

// The stack holds pointers into `value`, so nothing is copied, and the walk ends at the first hit.
bool opaque(const core::Json& value) {
  // Depth first in document order, on an explicit stack: a body nested
  // deeper than any recursion could follow still gets an answer.
  std::vector<const core::Json*> pending{&value};
  while (!pending.empty()) {
    const core::Json* node = pending.back();
    pending.pop_back();
    if (node->is_object()) {
      const core::JsonObject& object = node->as_object();
      for (const auto& [key, member] : object) {
        // A key alone is enough, whatever its value, even null or an empty string.
        if (is_opaque_name(key)) return true;
      }
      if (const core::Json* type = object.find("type"); type && type->is_string() && is_opaque_name(type->as_string())) {
        return true;
      }
      // Only the members pushed from here on are reversed, leaving the waiting nodes below in
      // place. Members a, b go on as a, b, become b, a, and a is popped first.
      const std::size_t mark = pending.size();
      for (const auto& [key, member] : object) {
        // Scalars are never pushed: a string matters only as the "type" of its object, which was
        // checked above.
        if (member.is_object() || member.is_array()) pending.push_back(&member);
      }
      std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(mark), pending.end());
    } else if (node->is_array()) {
      const core::JsonArray& items = node->as_array();
      for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (it->is_object() || it->is_array()) pending.push_back(&*it);
      }
    }
  }
  return false;
}

bool ProtectedPattern::search(std::string_view text) const { return prose::has_keyword(text, kProtectedWords); }

}  // namespace brindlecoast::service::optimizer::history_view
