#include "pelmora_shell/benchmark/summary.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <cmath>
#include <limits>

#include "brindlecoast/core/pyformat.hpp"
#include "pelmora_shell/plans/catalogue.hpp"

namespace pelmora_shell::benchmark {

namespace {

namespace core = brindlecoast::core;
using core::Json;
using core::JsonObject;
using Value = Counters::Value;

double num(const Value& v) {
  if (const auto* whole = std::get_if<std::int64_t>(&v)) return static_cast<double>(*whole);
  return std::get<double>(v);
}

Json json_of(const Value& v) {
  if (const auto* whole = std::get_if<std::int64_t>(&v)) return Json(*whole);
  return Json(std::get<double>(v));
}

bool is_zero(const Value& v) { return num(v) == 0.0; }

// a + b and a - b as the counters' language adds them: exact while both are
// integers (a double stands in past 64 bits), a double once either is one.
Value plus(const Value& a, const Value& b) {
  const auto* x = std::get_if<std::int64_t>(&a);
  const auto* y = std::get_if<std::int64_t>(&b);
  std::int64_t sum = 0;
  if (x != nullptr && y != nullptr && !__builtin_add_overflow(*x, *y, &sum)) return sum;
  return num(a) + num(b);
}

Value minus(const Value& a, const Value& b) {
  const auto* x = std::get_if<std::int64_t>(&a);
  const auto* y = std::get_if<std::int64_t>(&b);
  std::int64_t difference = 0;
  if (x != nullptr && y != nullptr && !__builtin_sub_overflow(*x, *y, &difference)) return difference;
  return num(a) - num(b);
}

// (without - with) / without, 0.0 when without is 0.
double change(const Value& without, const Value& with) {
  if (is_zero(without)) return 0.0;
  return num(minus(without, with)) / num(without);
}

// round(v, n): an integer stays the integer it is.
Json rounded(const Value& v, int n) {
  if (std::holds_alternative<std::int64_t>(v)) return json_of(v);
  return Json(core::pyformat::round_half_even(std::get<double>(v), n));
}

bool is_main(const std::string& path) { return !is_subagent(path); }

std::string_view label_of(std::string_view encoding) {
  for (const auto& [name, label] : ENCODING_LABELS) {
    if (name == encoding) return label;
  }
  return "other";
}

std::int64_t truncated(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::string headline_arm(const Counters& counts, std::string_view agent,
                         const std::vector<std::string>& recovery_agents) {
  if (!is_zero(counts.get("full_requests"))) return "full";
  if (std::find(recovery_agents.begin(), recovery_agents.end(), agent) == recovery_agents.end()) return "with";
  return is_zero(counts.get("recovery_weighted")) ? "with" : "recovery";
}

JsonObject _sources(const JsonObject& encodings) {
  std::vector<std::pair<std::string, Value>> sums;
  for (const auto& [name, tokens] : encodings) {
    if (!tokens.is_number() || !(tokens.to_double() > 0)) continue;
    const Value amount = tokens.is_int64() ? Value(tokens.as_int()) : Value(tokens.to_double());
    const std::string label(label_of(name));
    auto found = std::find_if(sums.begin(), sums.end(), [&](const auto& entry) { return entry.first == label; });
    if (found == sums.end()) sums.emplace_back(label, amount);
    else found->second = plus(found->second, amount);
  }
  std::stable_sort(sums.begin(), sums.end(),
                   [](const auto& a, const auto& b) { return num(a.second) > num(b.second); });
  JsonObject out;
  for (auto& [label, amount] : sums) out.set(label, json_of(amount));
  return out;
}

std::string plan_fit(double monthly_tokens) {
  for (const plans::Product& plan : plans::PLANS) {
    if (static_cast<double>(plan.tokens) >= monthly_tokens * 1.1) return std::string(plan.key);
  }
  return "max";
}

JsonObject summarize(const std::vector<SessionCounts>& per_session, const JsonObject& encodings, double span_days,
                     const std::string& currency, std::vector<std::string> recovery_agents) {
  // The counters the record reads, each summed over the sessions in order;
  // the names are made once, so that a thousand sessions cost lookups only.
  static const std::string TOTALS[] = {
      "requests",          "without_written",   "without_read",     "without_usd",       "without_weighted",
      "pelmora_misses",    "pelmora_miss_tokens", "cold_requests",  "full_requests",     "full_compactions",
      "full_fetches",      "recovery_fetches",  "standard_replayed", "with_written",     "with_usd",
      "with_weighted",     "recovery_weighted", "recovery_written", "recovery_usd",      "recovery_hidden_outputs"};
  static constexpr std::size_t N = std::size(TOTALS);
  static const std::string ARMS[] = {"full", "with", "recovery"};
  static constexpr const char* FIELDS[] = {"read", "written", "usd", "weighted", "unpriced"};
  static const auto NAMES = [] {
    std::array<std::array<std::string, 5>, 3> names;
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t f = 0; f < 5; ++f) names[a][f] = ARMS[a] + "_" + FIELDS[f];
    }
    return names;
  }();
  std::array<Value, N> sums;
  sums.fill(Value(std::int64_t{0}));
  std::array<Value, 5> head_sums;
  head_sums.fill(Value(std::int64_t{0}));

  std::int64_t main_sessions = 0;
  std::int64_t changed = 0;
  std::int64_t no_material_change = 0;
  std::int64_t costing_more = 0;
  JsonObject agents;
  for (const SessionCounts& session : per_session) {
    const Counters& counts = session.counters;
    for (std::size_t k = 0; k < N; ++k) sums[k] = plus(sums[k], counts.get(TOTALS[k]));
    const std::string arm = headline_arm(counts, session.agent, recovery_agents);
    const std::size_t a = arm == "full" ? 0 : arm == "with" ? 1 : 2;
    std::array<Value, 5> own;
    for (std::size_t f = 0; f < 5; ++f) {
      own[f] = counts.get(NAMES[a][f]);
      head_sums[f] = plus(head_sums[f], own[f]);
    }
    const Value without_written = counts.get(TOTALS[1]);
    const Value without_weighted = counts.get(TOTALS[4]);
    const Value& written = own[1];
    const Value& weighted = own[3];
    const bool main = is_main(session.path);
    if (main) ++main_sessions;
    if (!is_zero(without_written) &&
        std::fabs(num(minus(without_written, written))) / num(without_written) < 0.005) {
      ++no_material_change;
    }
    if (num(weighted) > num(without_weighted) * 1.001) ++costing_more;
    if (main && !is_zero(without_weighted) &&
        std::fabs(num(minus(without_weighted, weighted))) / num(without_weighted) >= 0.005) {
      ++changed;
    }
    Json* count = agents.find(session.agent);
    if (count == nullptr) agents.set(session.agent, Json(std::int64_t{1}));
    else *count = Json(count->as_int() + 1);
  }
  auto total = [&](std::string_view name) {
    for (std::size_t k = 0; k < N; ++k) {
      if (TOTALS[k] == name) return sums[k];
    }
    return Value(std::int64_t{0});
  };
  auto head = [&](std::string_view field) {
    for (std::size_t f = 0; f < 5; ++f) {
      if (field == FIELDS[f]) return head_sums[f];
    }
    return Value(std::int64_t{0});
  };

  const Value new_without = total("without_written");
  const Value new_with = head("written");
  const Value sent_without = plus(total("without_read"), new_without);
  const Value sent_with = plus(head("read"), new_with);
  double monthly_tokens = 0;
  Value monthly_saving = std::int64_t{0};
  if (span_days != 0) {
    monthly_tokens = num(new_with) / span_days * 30;
    monthly_saving = num(minus(total("without_usd"), head("usd"))) / span_days * 30;
  }
  const std::int64_t sessions = static_cast<std::int64_t>(per_session.size());
  std::sort(recovery_agents.begin(), recovery_agents.end());
  core::JsonArray recovery_list;
  for (std::string& agent : recovery_agents) recovery_list.push_back(Json(std::move(agent)));

  JsonObject s;
  s.set("sessions", Json(sessions));
  s.set("requests", json_of(total("requests")));
  s.set("span_days", Json(core::pyformat::round_half_even(span_days, 1)));
  s.set("main_sessions", Json(main_sessions));
  s.set("subagent_runs", Json(sessions - main_sessions));
  s.set("sessions_changed", Json(changed));
  s.set("new_input_without", json_of(new_without));
  s.set("new_input_with", json_of(new_with));
  s.set("new_input_change", Json(change(new_without, new_with)));
  s.set("cache_reads_without", json_of(total("without_read")));
  s.set("cache_reads_with", json_of(head("read")));
  s.set("input_cost_without_usd", rounded(total("without_usd"), 4));
  s.set("input_cost_with_usd", rounded(head("usd"), 4));
  s.set("input_cost_change", Json(change(total("without_weighted"), head("weighted"))));
  s.set("unpriced_tokens", json_of(head("unpriced")));
  s.set("input_tokens_sent_change", Json(change(sent_without, sent_with)));
  s.set("pelmora_cache_misses", json_of(total("pelmora_misses")));
  s.set("pelmora_miss_tokens", json_of(total("pelmora_miss_tokens")));
  s.set("cold_requests", json_of(total("cold_requests")));
  s.set("sessions_no_material_change", Json(no_material_change));
  s.set("sessions_costing_more", Json(costing_more));
  s.set("sources", Json(_sources(encodings)));
  s.set("headline", Json(is_zero(total("full_requests")) ? "standard" : "default"));
  s.set("conversations_shortened", json_of(total("full_compactions")));
  s.set("estimated_fetches", json_of(plus(total("full_fetches"), total("recovery_fetches"))));
  s.set("monthly_new_input_with", Json(truncated(monthly_tokens)));
  s.set("monthly_saving_usd", rounded(monthly_saving, 2));
  s.set("plan_fit", Json(plan_fit(monthly_tokens)));
  s.set("currency", Json(currency));
  s.set("agents", Json(std::move(agents)));
  s.set("priced", Json(num(total("without_usd")) > 0));
  s.set("recovery_in_headline", Json(std::move(recovery_list)));
  if (is_zero(total("full_requests")) || !is_zero(total("standard_replayed"))) {
    JsonObject standard;
    standard.set("new_input", json_of(total("with_written")));
    standard.set("input_cost_usd", rounded(total("with_usd"), 4));
    standard.set("input_cost_change", Json(change(total("without_weighted"), total("with_weighted"))));
    s.set("standard", Json(std::move(standard)));
  }
  if (!is_zero(total("recovery_weighted"))) {
    JsonObject recovery;
    recovery.set("new_input", json_of(total("recovery_written")));
    recovery.set("new_input_change", Json(change(new_without, total("recovery_written"))));
    recovery.set("input_cost_usd", rounded(total("recovery_usd"), 4));
    recovery.set("input_cost_change", Json(change(total("without_weighted"), total("recovery_weighted"))));
    recovery.set("hidden_outputs", json_of(total("recovery_hidden_outputs")));
    recovery.set("estimated_fetches", json_of(total("recovery_fetches")));
    s.set("recovery", Json(std::move(recovery)));
  }
  return s;
}

}  // namespace pelmora_shell::benchmark

namespace pelmora_shell::benchmark {

std::string summary_json(const brindlecoast::core::Json& summary) {
  brindlecoast::core::DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = true;
  options.key_separator = ": ";
  options.allow_nan = true;
  return brindlecoast::core::dumps(summary, options);
}

}  // namespace pelmora_shell::benchmark
