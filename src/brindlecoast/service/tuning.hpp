#pragma once
// Tuning gates: every gate with its shipped default and the range a tenant
// may set it to.

#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::tuning {

// CONSERVATIVE: every gate name -> its shipped default, in the gate table's order.
const core::JsonObject& conservative();

// Checks a tenant policy's optimizer_tuning value; returns exactly the
// entries given (no defaults filled in). Throws InvalidValue with the rule's
// message.
core::JsonObject validate(const core::Json& value);

// Reads a gate from a tuning map as a number (MissingKey when absent).
double gate(const core::JsonObject& tuning, std::string_view name);

}  // namespace brindlecoast::service::tuning
