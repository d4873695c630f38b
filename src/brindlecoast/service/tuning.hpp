#pragma once
// Tuning gates: every gate with its shipped default and the range a tenant
// may set it to.

#include <span>
#include <string_view>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::tuning {

// One row of the gate table. A whole-number gate holds integers (its default
// and bounds are integral); a fractional gate holds floating-point numbers.
struct Gate {
  std::string_view name;
  double default_value;
  double minimum;
  double maximum;
  bool whole;
};

// _NUMBERS: the 18 gates in table order.
std::span<const Gate> numbers() noexcept;

// The row of `name`, or nullptr when it is no gate.
const Gate* find_gate(std::string_view name) noexcept;

// CONSERVATIVE: every gate name -> its shipped default, in the gate table's order.
const core::JsonObject& conservative();

// Checks a tenant policy's optimizer_tuning value; returns exactly the
// entries given (no defaults filled in). Throws InvalidValue with the
// message of the failed check.
core::JsonObject validate(const core::Json& value);

// The effective tuning: every gate in table order, the policy's values laid
// over the defaults, whole-number gates as integers and fractional gates as
// doubles. Fails as validate() does.
core::JsonObject resolve(const core::Json& value = core::Json());

// Reads a gate from a tuning map as a number (MissingKey when absent).
double gate(const core::JsonObject& tuning, std::string_view name);

}  // namespace brindlecoast::service::tuning
