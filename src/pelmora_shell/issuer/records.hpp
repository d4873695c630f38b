#pragma once
// How the payment paths read the rows and provider objects they hold as JSON:
// a member that is absent, or a holder that is no object, reads as null.

#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace pelmora_shell::issuer::records {

namespace core = brindlecoast::core;

inline const core::Json& field(const core::Json& record, std::string_view key) {
  static const core::Json none;
  const core::Json* found = record.is_object() ? record.as_object().find(key) : nullptr;
  return found != nullptr ? *found : none;
}

inline std::string text_or_empty(const core::Json& value) {
  return value.is_string() ? value.as_string() : std::string();
}

inline std::optional<std::string> text_of(const core::Json& value) {
  return value.is_string() ? std::optional<std::string>(value.as_string()) : std::nullopt;
}

}  // namespace pelmora_shell::issuer::records
