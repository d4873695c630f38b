/*
 * Holds the gate table and checks and completes a tenant's tuning against it. validate() rejects
 * unknown names, then non-numbers, out-of-range values and fractions in whole-number gates, and
 * returns the entries as given. resolve() calls it first and then walks the table, taking the
 * tenant's value or the default and bringing it to the gate's kind. Everything that lists gates
 * follows the table's order.
 */
#include "brindlecoast/service/tuning.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/tuning/support.hpp"

namespace brindlecoast::service::tuning {

using core::InvalidValue;
using core::Json;
using core::JsonObject;
namespace support = tuning_support;

namespace {

// Row order is visible to callers through numbers(), conservative() and resolve(). A whole-number
// row needs integral values, because typed() and bound_text() cast them to int64 and would cut off
// a fraction.
constexpr Gate kNumbers[] = {
    {"gain_threshold", 0.9, 0.1, 1.0, false},
    {"min_payload_bytes", 4000, 200, 1000000, true},
    {"min_fold_lines", 60, 4, 10000, true},
    {"min_prefix_chars", 64, 4, 4096, true},
    {"dict_min_chars", 120, 8, 8192, true},
    {"dict_min_tokens", 48, 2, 4096, true},
    {"kv_head_min_chars", 8, 1, 256, true},
    {"kv_head_max_chars", 256, 16, 8192, true},
    {"elision_min_body_lines", 12, 1, 200, true},
    {"elision_overhead_tokens", 1500, 0, 100000, true},
    {"expand_max_rounds", 1, 1, 8, true},
    {"chunk_keep_threshold", 0.6, 0.0, 1.0, false},
    {"chunk_min_hidden_tokens", 500, 0, 100000, true},
    {"chunk_keep_errors", 1, 0, 1, true},
    {"protected_values_cap", 32, 1, 4096, true},
    {"keep_identifiers_cap", 100, 1, 4096, true},
    {"cache_read_multiplier", 0.1, 0.0, 1.0, false},
    {"cache_write_multiplier", 1.25, 1.0, 10.0, false},
};

Json typed(const Gate& gate, double value) {
  if (gate.whole) return Json(static_cast<std::int64_t>(value));
  return Json(value);
}

// A bound as it appears in messages: integers without a decimal point,
// floating-point bounds in their shortest form with one ("1.0", "0.1").
std::string bound_text(const Gate& gate, double bound) {
  if (gate.whole) return std::to_string(static_cast<std::int64_t>(bound));
  return core::format_double(bound);
}

}  // namespace

std::span<const Gate> numbers() noexcept { return kNumbers; }

// The match is exact and case-sensitive. The pointer refers to the static table, so it stays valid
// for the whole run.
const Gate* find_gate(std::string_view name) noexcept {
  for (const Gate& gate : kNumbers) {
    if (gate.name == name) return &gate;
  }
  return nullptr;
}

const JsonObject& conservative() {
  static const JsonObject table = [] {
    JsonObject t;
    for (const Gate& gate : kNumbers) t.set(std::string(gate.name), typed(gate, gate.default_value));
    return t;
  }();
  return table;
}

JsonObject validate(const Json& value) {
  // Comes before the object test, so null, false, 0, "" and [] all mean "no tuning given" and do
  // not raise the error below.
  if (support::is_empty_value(value)) return {};
  if (!value.is_object()) throw InvalidValue("optimizer_tuning must be an object");
  const JsonObject& given = value.as_object();

  std::vector<std::string_view> known;
  for (const Gate& gate : kNumbers) known.push_back(gate.name);
  // Must precede the loop below, which dereferences find_gate() without a test: from here on every
  // name is known to be in the table.
  const auto unknown = support::unknown_names(given, known);
  if (!unknown.empty()) {
    throw InvalidValue("Unknown optimizer_tuning fields: " + support::bracketed_list(unknown));
  }

  for (const auto& [name, entry] : given) {
    const Gate& gate = *find_gate(name);
    const auto number = support::number_of(entry);
    // A boolean is no number here, so `true` is refused even for chunk_keep_errors, whose range is
    // 0 to 1.
    if (!number) throw InvalidValue(name + " must be a number");
    // The range is tested before wholeness. For min_fold_lines, 2.5 is reported as outside 4 to
    // 10000, and 4.5 as not a whole number. NaN and the infinities fail here and never reach
    // std::floor.
    if (!number->within(gate.minimum, gate.maximum)) {
      throw InvalidValue(name + " must be between " + bound_text(gate, gate.minimum) + " and " +
                         bound_text(gate, gate.maximum));
    }
    // A float without a fraction is accepted for a whole-number gate: 60.0 passes and stays a
    // float in the returned object, until resolve() turns it into 60.
    if (gate.whole && !number->integer && std::floor(number->real) != number->real) {
      throw InvalidValue(name + " must be a whole number");
    }
  }
  return given;
}

JsonObject resolve(const Json& value) {
  const JsonObject given = validate(value);
  JsonObject table;
  for (const Gate& gate : kNumbers) {
    const Json* entry = given.find(gate.name);
    // After validate() every entry is a number within its bounds, so the
    // conversion to the gate's kind loses nothing.
    const double v = entry ? support::number_of(*entry)->value() : gate.default_value;
    // An entry that is already an int64 is copied as it is. Others go through typed(), so 60.0
    // becomes 60 in a whole-number gate and 1 becomes 1.0 in a fractional one.
    if (gate.whole && entry && entry->is_int64()) {
      table.set(std::string(gate.name), *entry);
    } else {
      table.set(std::string(gate.name), typed(gate, v));
    }
  }
  return table;
}

double gate(const JsonObject& tuning, std::string_view name) {
  // Whole-number gates come back as doubles too: a stored 4000 reads as 4000.0.
  return tuning.at(name).to_double();
}

}  // namespace brindlecoast::service::tuning
