/*
 * Presents the fit as a text report or as JSON, and runs the whole command from trace file to
 * output. limits_main resolves the path once, fits the rows read from it, and passes the record
 * with that same path to render_fit or fit_json. Both depend on the key names fit_limits writes.
 */
#include <string>

#include "brindlecoast/core/pyformat.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/usage_limits.hpp"

namespace pelmora_shell::usage_limits {

namespace core = brindlecoast::core;
namespace pyformat = brindlecoast::core::pyformat;
using pyformat::join;

namespace {

// Matched to CATEGORIES by index, so the two lists must keep the same order and length.
constexpr std::string_view LABELS[] = {"uncached input", "cache reads", "cache writes", "output"};

std::string_view label_of(std::string_view category) {
  for (std::size_t c = 0; c < CATEGORIES.size(); ++c) {
    if (CATEGORIES[c] == category) return LABELS[c];
  }
  // An unknown name comes back as it was given, so that view lives only as long as the caller's
  // string.
  return category;
}

// An integer of the record as Python's str() writes it.
std::string count(const Json& value) {
  if (value.is_int64()) return std::to_string(value.as_int());
  return core::dumps(value);
}

std::string grouped(const Json& value) {
  if (value.is_int64()) return core::pyrepr::grouped(value.as_int());
  return core::dumps(value);
}

}  // namespace

// Expects a record shaped by fit_limits. The weight keys are read only after "enough" has proved
// true, because a short record lacks them.
std::string render_fit(const JsonObject& fit, const std::string& path) {
  std::vector<std::string> lines;
  lines.push_back("Pelmora usage-limit fit (" + path + ")");
  lines.push_back("  " + grouped(fit.at("requests")) + " readings, " + count(fit.at("ticks")) +
                  " ticks of the 5-hour utilization.");
  lines.push_back("  Anthropic reports utilization in whole percentage points, so a reading moves only when a");
  lines.push_back("  point is crossed; each tick is fitted against the tokens sent since the previous one, and");
  lines.push_back("  many requests are needed before the weights settle.");
  if (!fit.at("enough").as_bool()) {
    // Having no readings at all is told apart from having too few ticks, and adds a hint before
    // the shortfall line.
    const Json& requests = fit.at("requests");
    if (requests.is_number() && requests.to_double() == 0) {
      lines.push_back(
          "  No readings yet: they are recorded as you use Claude Code with a subscription sign-in through Pelmora.");
    }
    lines.push_back("  Not enough data yet (need " + count(fit.at("min_ticks")) + " ticks, have " +
                    count(fit.at("ticks")) + ").");
    return join(lines, "\n");
  }
  const JsonObject& per_million = fit.at("per_million").as_object();
  const JsonObject& errors = fit.at("standard_error").as_object();
  const JsonObject& relative = fit.at("relative").as_object();
  lines.push_back("");
  lines.push_back("  How much each token counts toward the 5-hour limit (relative to " +
                  std::string(label_of(fit.at("relative_to").as_string())) + "):");
  std::vector<std::string> unsure;
  for (std::size_t c = 0; c < CATEGORIES.size(); ++c) {
    const std::string_view category = CATEGORIES[c];
    const double weight = per_million.at(category).to_double();
    const Json& error_value = errors.at(category);
    const bool has_error = !error_value.is_null();
    const double error = has_error ? error_value.to_double() : 0.0;
    const double share = relative.at(category).to_double();
    std::string spread;
    // The error is rescaled from the weight to the ratio shown: weight 0.02, error 0.004 and share
    // 0.5 give 0.004 / 0.02 * 0.5 = 0.1. A zero weight would divide by zero, so its spread stays
    // blank.
    if (has_error && weight > 0) spread = "± " + pyformat::general(error / weight * share, 2);
    // Utilization is a fraction here, so the factor 100 gives percentage points: a weight of 0.02
    // prints as 2 points per million tokens.
    lines.push_back("    " + pyformat::ljust(LABELS[c], 16) + " " + pyformat::rjust(pyformat::general(share, 3), 8) +
                    " " + pyformat::ljust(spread, 9) + "  (" + pyformat::general(weight * 100, 3) +
                    " points per million tokens)");
    // A category is listed as uncertain when its weight is zero, its error is unknown, or the
    // error exceeds half the weight. For a weight of 0.02, an error of 0.011 is listed and one of
    // 0.009 is not.
    if (weight <= 0 || !has_error || error > 0.5 * weight) unsure.emplace_back(LABELS[c]);
  }
  if (!unsure.empty()) {
    lines.push_back("  Still uncertain: " + join(unsure, ", ") +
                    " (too little variation in these yet; more use will narrow them).");
  }
  lines.push_back("");
  lines.push_back("  From " + count(fit.at("ticks")) +
                  " ticks. For comparison, API prices weigh them 1 / 0.1 / 1.25 / 5.");
  lines.push_back("  Estimate: Anthropic doesn't publish how limits count usage; use elsewhere on the same");
  lines.push_back("  account (claude.ai, another machine) moves the same limit and adds noise.");
  const core::JsonArray& models = fit.at("models").as_array();
  // The names come from the readings, including those that contributed to no tick.
  if (models.size() > 1) {
    std::vector<std::string> names;
    for (const Json& model : models) names.push_back(model.as_string());
    lines.push_back("  Several models are mixed here (" + join(names, ", ") +
                    "); the fit assumes one weighting for all of them.");
  }
  lines.push_back("  The readings are numbers only and never leave this machine.");
  return join(lines, "\n");
}

// Takes the record by value, so adding "path" leaves a caller's copy alone.
std::string fit_json(JsonObject fit, const std::string& path) {
  // Path bytes that are not valid UTF-8 become lone surrogates, which the ASCII-only output can
  // write as escapes.
  fit.set("path", Json(core::text::decode_utf8_surrogateescape(path)));
  core::DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = true;
  options.key_separator = ": ";
  options.allow_nan = true;
  return core::dumps(Json(std::move(fit)), options);
}

int limits_main(const std::filesystem::path& home, bool as_json, std::ostream& out, const std::optional<Env>& env) {
  const std::filesystem::path path = trace_path(home, env);
  // A trace that cannot be opened gives no rows, which still produces a record, with "enough"
  // false, so both output forms work before anything has been recorded.
  JsonObject fit = fit_limits(read_rows(path), MIN_TICKS);
  if (as_json) out << fit_json(std::move(fit), path.string()) << '\n';
  else out << render_fit(fit, path.string()) << '\n';
  out.flush();
  // Too little data is a normal result and also returns 0; a script has to look at "enough" in the
  // JSON.
  return 0;
}

}  // namespace pelmora_shell::usage_limits
