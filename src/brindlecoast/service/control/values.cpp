/*
 * Checks the shape of record values before they are stored, without touching the database or the
 * kernel. Members are read through one lookup that turns an absent member into null, so the checks
 * test types without testing presence first. A value of the wrong shape gives false, which leaves
 * the choice of refusal to the caller.
 */
#include "brindlecoast/service/control/values.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/tool_schemas.hpp"

namespace brindlecoast::service::control::values {

using core::Json;

namespace {

constexpr std::size_t kMaxStatementBytes = 16'384;
constexpr std::size_t kMaxTools = 1000;
constexpr std::size_t kMaxToolName = 128;

bool text_or_null(const Json& value) { return value.is_null() || value.is_string(); }

bool tool_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxToolName && std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
           ch == '.' || ch == '-';
  });
}

}  // namespace

// The reference points into `value` or at one shared null, so it must not outlive `value`; don't
// keep the result of a call on a temporary.
const Json& member(const Json& value, std::string_view name) noexcept {
  static const Json null;
  const Json* found = value.is_object() ? value.find(name) : nullptr;
  return found != nullptr ? *found : null;
}

bool nonempty_text(const Json& value) noexcept { return value.is_string() && !value.as_string().empty(); }

bool valid_statement(const Json& text, const Json& confidence) {
  // The limit counts bytes, not characters: 8,192 two-byte characters just fit.
  if (!text.is_string() || text.as_string().size() > kMaxStatementBytes || core::pychars::is_blank(text.as_string())) {
    return false;
  }
  if (!confidence.is_number()) return false;
  const double sure = confidence.to_double();
  return std::isfinite(sure) && sure >= 0 && sure <= 1;
}

bool valid_memory(const Json& value) {
  if (!value.is_object() || !valid_statement(member(value, "text"), member(value, "confidence"))) return false;
  const Json& label = member(value, "conflict_key");
  // Optional members may be absent, as they read as null. A project such as 5 or a non-empty array
  // is refused: it is no text, yet scoped() holds for it.
  return (label.is_null() || (label.is_string() && is_identifier(label.as_string()))) &&
         text_or_null(member(value, "source")) && text_or_null(member(value, "source_sha256")) &&
         (member(value, "project").is_string() || !scoped(&member(value, "project")));
}

bool valid_tools(const Json& tools) {
  if (!tools.is_array() || tools.size() > kMaxTools) return false;
  std::set<std::string> names;
  for (const Json& tool : tools.as_array()) {
    const Json& name = member(tool, "name");
    // insert() reports a repeated name by false in `second`. Names compare by case, so "Run" and
    // "run" may stand together.
    if (!tool.is_object() || !name.is_string() || !tool_name(name.as_string()) ||
        !member(tool, "inputSchema").is_object() || !names.insert(name.as_string()).second) {
      return false;
    }
  }
  // Each schema whole, once the entries' shapes are known good.
  for (const Json& tool : tools.as_array()) {
    // Only core::Rejected means a bad schema; other exceptions pass through to the caller.
    try {
      tool_schemas::validate_schema(member(tool, "inputSchema"));
    } catch (const core::Rejected&) {
      return false;
    }
  }
  return true;
}

}  // namespace brindlecoast::service::control::values
