#pragma once
// Provider-native tool deferral: most eligible tool definitions of a request
// are marked for deferred loading and the provider's hosted tool search is
// appended, so the model loads a definition only when a search finds it.
// Nothing is removed or shortened, so nothing needs recovering.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/dialect.hpp"

namespace brindlecoast::service::deferred_tools {

struct Prepared {
  // The body to send; absent when nothing changed (the caller's body stands).
  std::optional<core::Json> body;
  // Empty, or the one "provider_native_discovery_v1" record.
  std::vector<core::Json> changes;
};

// For Messages and Chat Completions requests (the provider's Api) whose model is in `allowed_models`,
// whose tool choice is absent, null or "auto", and whose catalogue holds 4 to
// 1,000 objects in at most 1,000,000 bytes with no tool search yet: every
// eligible tool after the first three gets "defer_loading": true and the
// hosted search tool is appended. Tools named in `protected_tools`, tools
// that already carry "defer_loading" and other kinds of tool stay as they
// are. Never modifies `body`.
Prepared prepare(const core::Json& body, dialect::Provider provider, const std::set<std::string>& allowed_models,
                 const std::set<std::string>& protected_tools = {});

}  // namespace brindlecoast::service::deferred_tools
