/*
 * Reduces request rows to two results: tokens saved per use case, and how much shorter shaped
 * answers are than those of a control group. Both passes first ask tags_of for a row's tags and
 * skip the row when it gives nothing. The savings pass sends each text tag through classify, whose
 * lookup table is inverted from USE_CASES on first use, and sums into totals that remember the
 * order of first sight. The shaping pass compares tags with two constants instead, collects output
 * counts into two Arm samples, and settles both before reading their mean and variance.
 */
#include "brindlecoast/service/use_cases.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pysum.hpp"

namespace brindlecoast::service::use_cases {

using core::Json;
using core::JsonArray;

namespace {

// Half-width of the interval in standard errors; 1.96 is the two-sided 95 % point of the normal
// distribution.
constexpr double kConfidence = 1.96;
constexpr std::string_view kShaped = "output_shaping_v1";
constexpr std::string_view kControl = "output_shaping_control";

// Inverts USE_CASES into head to use-case name. Keys and values are views of string literals, so
// they stay valid for the whole run.
const std::unordered_map<std::string_view, std::string_view>& lookup() {
  static const std::unordered_map<std::string_view, std::string_view> table = [] {
    std::unordered_map<std::string_view, std::string_view> out;
    for (const UseCase& use_case : USE_CASES()) {
      // emplace keeps an existing entry, so a head listed under two use cases would belong to the
      // earlier one.
      for (std::string_view head : use_case.heads) out.emplace(head, use_case.name);
    }
    return out;
  }();
  return table;
}

// The row's tags: its "transforms" text read as JSON ("[]" for null or an
// empty text); nothing when the text is no JSON array or not a text at all.
std::optional<JsonArray> tags_of(const Json& row) {
  // Callers use row.find only after this function has returned a list, so this check also covers
  // their later lookups.
  if (!row.is_object()) return std::nullopt;
  const Json* transforms = row.find("transforms");
  if (transforms == nullptr || transforms->is_null()) return JsonArray{};
  if (!transforms->is_string()) return std::nullopt;
  if (transforms->as_string().empty()) return JsonArray{};
  try {
    Json parsed = core::loads(transforms->as_string());
    if (!parsed.is_array()) return std::nullopt;
    return std::move(parsed.as_array());
  } catch (const core::Rejected&) {
    // Rejected text drops this row alone; the caller goes on with the next one.
    return std::nullopt;
  }
}

// A missing, null or non-numeric saving counts as zero, so the row still adds to the request
// counts.
double number_or_zero(const Json* value) {
  if (value == nullptr || value->is_null() || !value->is_number()) return 0.0;
  return value->to_double();
}

struct Arm {
  std::vector<std::int64_t> values;
  double mean = 0;
  double variance = 0;

  // Needs at least one value, because the mean divides by the count; output_savings checks the arm
  // sizes first.
  void settle() {
    core::PySum total;
    for (std::int64_t v : values) total.add(v);
    mean = total.value() / static_cast<double>(values.size());
    core::PySum squares;
    for (std::int64_t v : values) {
      const double deviation = static_cast<double>(v) - mean;
      squares.add(deviation * deviation);
    }
    // Sample variance with divisor n - 1. Values 10 and 14 have mean 12 and squared deviations 4 +
    // 4, giving 8 / 1 = 8. The max keeps a single value from dividing by zero.
    variance = squares.value() / static_cast<double>(std::max<std::size_t>(values.size() - 1, 1));
  }
};

}  // namespace

const std::vector<UseCase>& USE_CASES() {
  static const std::vector<UseCase> table = {
      {"Source code", {"code_elision_v1"}},
      {"Structured data", {"json_compact_rows_v1", "json_table", "json_dictionary", "json_sparse_v1", "json_minify"}},
      {"Logs and console output",
       {"numeric_lines", "text_concat_v1", "log_templates_v1", "log_transport_v1", "line_runs", "ansi_codes"}},
      {"Search results", {"search_groups"}},
      {"Superseded file reads", {"read_stale_v1", "read_superseded_v1"}},
      {MODEL_OUTPUT, {"output_shaping_v1", "output_shaping_control"}},
  };
  return table;
}

std::string_view classify(std::string_view encoding) {
  if (encoding.empty()) return OTHER;
  // Without a colon, find gives npos and substr keeps the whole tag. "json_table:12" becomes
  // "json_table" and so "Structured data".
  const std::string_view head = encoding.substr(0, encoding.find(':'));
  const auto found = lookup().find(head);
  return found == lookup().end() ? OTHER : found->second;
}

JsonArray breakdown(const std::vector<Json>& rows) {
  struct Total {
    std::string_view name;
    std::int64_t requests = 0;
    double saved = 0;
  };
  std::vector<Total> totals;
  // Maps a name to its index in totals. An index stays right when the vector grows, where a
  // pointer would not.
  std::unordered_map<std::string_view, std::size_t> position;
  for (const Json& row : rows) {
    const std::optional<JsonArray> tags = tags_of(row);
    if (!tags || tags->empty()) continue;
    std::vector<std::string_view> names;  // in the order of the row's tags
    for (const Json& tag : *tags) {
      if (!tag.is_string()) continue;
      const std::string_view name = classify(tag.as_string());
      // A use case enters once per row, so two JSON tags in one request count as one request.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    if (names.empty()) continue;
    std::vector<std::string_view> earning;
    for (std::string_view name : names) {
      if (name != MODEL_OUTPUT) earning.push_back(name);
    }
    if (earning.empty()) earning = names;
    // With 90 saved tokens and the tags json_table, ansi_codes and output_shaping_v1, two use
    // cases earn 45 each, while "Model output" gains a request and no tokens. earning is never
    // empty here, as names is not.
    const double share = number_or_zero(row.find("local_saved_tokens")) / static_cast<double>(earning.size());
    for (std::string_view name : names) {
      auto [it, added] = position.try_emplace(name, totals.size());
      if (added) totals.push_back(Total{name});
      Total& total = totals[it->second];
      total.requests += 1;
      if (std::find(earning.begin(), earning.end(), name) != earning.end()) total.saved += share;
    }
  }
  // Holds pointers into totals, which must not grow from here on.
  std::vector<std::pair<std::int64_t, const Total*>> rounded;
  rounded.reserve(totals.size());
  for (const Total& total : totals) rounded.emplace_back(static_cast<std::int64_t>(std::nearbyint(total.saved)), &total);
  // Compares the rounded sums, so 10.2 and 9.8 tie at 10 and keep their first-met order; that
  // needs a stable sort.
  std::stable_sort(rounded.begin(), rounded.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  JsonArray out;
  out.reserve(rounded.size());
  for (const auto& [saved, total] : rounded) {
    out.push_back(Json::object(
        {{"use_case", Json(total->name)}, {"requests", Json(total->requests)}, {"saved_tokens", Json(saved)}}));
  }
  return out;
}

std::optional<Json> output_savings(const std::vector<Json>& rows) {
  Arm shaped;
  Arm control;
  for (const Json& row : rows) {
    const std::optional<JsonArray> tags = tags_of(row);
    if (!tags) continue;
    const Json* output = row.find("output_tokens");
    // Rows without a positive integer count enter neither arm, so they don't pull a mean down.
    if (output == nullptr || !output->is_int64() || output->as_int() <= 0) continue;
    // Shaped tags match by prefix, so a suffix after the name is accepted; the control tag must
    // match exactly.
    const auto is_shaped = [](const Json& tag) { return tag.is_string() && tag.as_string().starts_with(kShaped); };
    const auto is_control = [](const Json& tag) { return tag.is_string() && tag.as_string() == kControl; };
    // A row carrying both tags counts as shaped, and one with neither is left out.
    if (std::any_of(tags->begin(), tags->end(), is_shaped)) {
      shaped.values.push_back(output->as_int());
    } else if (std::any_of(tags->begin(), tags->end(), is_control)) {
      control.values.push_back(output->as_int());
    }
  }
  if (shaped.values.size() < MIN_ARM_REQUESTS || control.values.size() < MIN_ARM_REQUESTS) return std::nullopt;
  shaped.settle();
  control.settle();
  // The negated form also returns nothing for a NaN mean.
  if (!(control.mean > 0)) return std::nullopt;
  const double difference = control.mean - shaped.mean;
  // The variance of each mean is its arm's variance over its size. Variances 1600 and 900 with 100
  // rows each give sqrt(16 + 9) = 5.
  const double error = std::sqrt(control.variance / static_cast<double>(control.values.size()) +
                                 shaped.variance / static_cast<double>(shaped.values.size()));
  const auto count = [](const Arm& arm) { return Json(static_cast<std::int64_t>(arm.values.size())); };
  core::JsonObject out;
  out.reserve(7);
  out.set("kind", Json("measured"));
  out.set("reduction", Json(difference / control.mean));
  // The control mean is taken as a fixed divisor. Means 200 and 150 with error 5 give a reduction
  // of 0.25, from (50 - 9.8) / 200 = 0.201 to 0.299. All three turn negative when shaped answers
  // are clearly longer.
  out.set("low", Json((difference - kConfidence * error) / control.mean));
  out.set("high", Json((difference + kConfidence * error) / control.mean));
  out.set("shaped_requests", count(shaped));
  out.set("control_requests", count(control));
  // Mean difference times the shaped rows only, since the control rows saved nothing: 50 over 100
  // rows is 5000.
  out.set("tokens_saved",
          Json(static_cast<std::int64_t>(std::nearbyint(difference * static_cast<double>(shaped.values.size())))));
  return Json(std::move(out));
}

}  // namespace brindlecoast::service::use_cases
