#pragma once
// What the optimizer's savings were spent on, and what output shaping saved.
//
// Both read request rows, each a JSON object with (at least) "transforms",
// the JSON text of the request's encoding tags (or null or ""),
// "local_saved_tokens" (input tokens the optimizer removed, or null) and
// "output_tokens" (the provider's count, or null). Malformed rows are
// skipped, never an error. Pure functions over their arguments.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::use_cases {

// The use cases in their order, each with the encoding heads that belong to
// it. A head is a tag up to its first colon.
struct UseCase {
  std::string_view name;
  std::vector<std::string_view> heads;
};
const std::vector<UseCase>& USE_CASES();

inline constexpr std::string_view OTHER = "Other";
inline constexpr std::string_view MODEL_OUTPUT = "Model output";
inline constexpr std::size_t MIN_ARM_REQUESTS = 12;

// The use case of one encoding tag; "Other" for an empty tag and for a head
// that no use case holds.
std::string_view classify(std::string_view encoding);

// One entry per use case met in the rows, {"use_case", "requests",
// "saved_tokens"}, by saved tokens from highest to lowest (ties in the order
// the use cases were first met). A row's saving is split evenly over its use
// cases other than "Model output" (over "Model output" when that is its
// only one); the sums are rounded half to even.
core::JsonArray breakdown(const std::vector<core::Json>& rows);

// {"kind": "measured", "reduction", "low", "high", "shaped_requests",
// "control_requests", "tokens_saved"}: the relative reduction of the mean
// output tokens of shaped requests against the holdout arm, with its 95 %
// interval (Welch's standard error); nothing while either arm has fewer
// than MIN_ARM_REQUESTS rows or the control mean is not positive.
std::optional<core::Json> output_savings(const std::vector<core::Json>& rows);

}  // namespace brindlecoast::service::use_cases
