/*
 * Completes and checks a tenant's policy and converts it between JSON and the typed record.
 * parse_policy() lays the given members over the JSON form of the defaults, applies the table's
 * rules round by round to that JSON, and only then reads it into typed members; policy() writes
 * those back as JSON. Policy::each drives every walk over the table and picks the take() and
 * written() overloads by member type, so a new member type needs one of each. read_policy() runs
 * no rule and accepts whatever a stored row holds.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/patterns.hpp"
#include "brindlecoast/service/tuning.hpp"
#include "brindlecoast/service/tuning/support.hpp"

namespace brindlecoast::service::config {

using core::InvalidValue;
using core::Json;
using core::JsonObject;
namespace support = tuning_support;

namespace {

// Being noreturn, it lets callers use an optional right after the test that fails on an empty one.
[[noreturn]] void fail(const std::string& message) { throw InvalidValue(message); }

// An integer of at least `low` (and at most `high`), held as int64.
std::optional<std::int64_t> integer_in(const Json& value, std::int64_t low,
                                       std::int64_t high = INT64_MAX) {
  const auto n = support::integer_of(value);
  // A value of the wrong kind and one out of range give the same empty result, so callers report
  // both with one message.
  if (!n || *n < low || *n > high) return std::nullopt;
  return n;
}

// An empty list passes.
bool is_text_list(const Json& value) {
  return value.is_array() && std::all_of(value.as_array().begin(), value.as_array().end(),
                                         [](const Json& item) { return item.is_string(); });
}

// At most 64 model names of 1 to 120 characters.
bool is_model_list(const Json& value) {
  if (!value.is_array() || value.size() > 64) return false;
  return std::all_of(value.as_array().begin(), value.as_array().end(), [](const Json& item) {
    if (!item.is_string()) return false;
    const std::size_t n = core::text::length(item.as_string());
    return n >= 1 && n <= 120;
  });
}

// Limits which names may appear but requires none of them; callers look up the members they need
// themselves.
bool keys_within(const JsonObject& object, std::initializer_list<std::string_view> allowed) {
  return std::all_of(object.begin(), object.end(), [&](const auto& member) {
    return std::find(allowed.begin(), allowed.end(), member.first) != allowed.end();
  });
}

bool valid_profile(const Json& profile) {
  if (!profile.is_object()) return false;
  const JsonObject& p = profile.as_object();
  if (!keys_within(p, {"model", "reasoning_effort", "quality_report_sha256", "verbosity"})) return false;
  // Model and digest are required, the other two allowed names are optional. The digest must be a
  // text of exactly 64 characters.
  const Json* model = p.find("model");
  const Json* digest = p.find("quality_report_sha256");
  return model && model->is_string() && digest && digest->is_string() &&
         core::text::length(digest->as_string()) == 64;
}

void check_route_rules(const Json& rules) {
  if (!rules.is_array()) fail("Invalid routing rules");
  for (const Json& rule : rules.as_array()) {
    if (!rule.is_object() || !keys_within(rule.as_object(), {"from_model", "to_model", "max_input_tokens", "tools"})) {
      fail("Routing rules need explicit source and target model names");
    }
    const Json* from = rule.find("from_model");
    const Json* to = rule.find("to_model");
    if (!from || !from->is_string() || !to || !to->is_string()) {
      fail("Routing rules need explicit source and target model names");
    }
    // An absent threshold or tools member passes, but one that is present must be valid: a tools
    // member of null is refused, not treated as absent.
    if (const Json* threshold = rule.find("max_input_tokens"); threshold && !integer_in(*threshold, 1)) {
      fail("Invalid routing threshold");
    }
    if (const Json* tools = rule.find("tools"); tools && !tools->is_bool()) fail("Invalid routing tools predicate");
  }
}

// Checks `value` (the member `key` of the completed policy) by its rule in
// round `round`, and returns the value as the policy keeps it.
Json checked(std::string_view key, Json value, const Rule& rule, int round) {
  using Kind = Rule::Kind;
  // The upper bound has its own later round. A recovery_max_bytes of 5000000 passes round 1 and
  // fails in round 5, so a bad model list from round 2 is reported before it. high_round must come
  // after round: this branch returns before the lower bound is tested and reads the value as an
  // int64.
  if (rule.kind == Kind::positive && rule.high != INT64_MAX && round == rule.high_round) {
    // The lower bound held in the earlier round: the value is an int64.
    if (value.as_int() > rule.high) fail(rule.high_message);
    return value;
  }
  if (round != rule.round) return value;
  switch (rule.kind) {
    case Kind::positive: {
      const auto n = integer_in(value, 1);
      // The table's text starts with a space, giving for example "max_inflight must be a positive
      // integer".
      if (!n) fail(std::string(key) + rule.message);
      return Json(*n);
    }
    case Kind::budget: {
      // Null means that no budget is set; it stays null and is read back as Count::Kind::none.
      if (value.is_null()) return value;
      const auto n = integer_in(value, 1);
      if (!n) fail(rule.message);
      return Json(*n);
    }
    case Kind::level: {
      // Zero is allowed here, unlike for positive: with a high of 5, both 0 and 5 pass and 6 is
      // refused.
      const auto n = integer_in(value, 0, rule.high);
      if (!n) fail(rule.message);
      return Json(*n);
    }
    case Kind::fraction: {
      const auto n = support::number_of(value);
      if (!n || !std::isfinite(n->value()) || !n->within(0.0, 0.5)) fail(rule.message);
      return Json(n->value());
    }
    case Kind::flag:
      if (!value.is_bool()) fail(rule.message);
      return value;
    case Kind::mode:
      if (!value.is_string() || (value.as_string() != "optimize" && value.as_string() != "shadow" &&
                                 value.as_string() != "passthrough")) {
        fail(rule.message);
      }
      return value;
    case Kind::models:
      if (!is_model_list(value)) fail(rule.message);
      return value;
    case Kind::texts:
      if (!is_text_list(value)) fail(rule.message);
      return value;
    case Kind::tuning:
      // The validator's result replaces the given value, and its own messages are raised, which is
      // why the table's text for this field and for the patterns is empty.
      return Json(tuning::validate(value));
    case Kind::patterns:
      return Json(patterns::validate(value));
    case Kind::profiles:
      if (!value.is_array() || !std::all_of(value.as_array().begin(), value.as_array().end(), valid_profile)) {
        fail(rule.message);
      }
      return value;
    case Kind::route_rules:
      check_route_rules(value);
      return value;
  }
  return value;
}

// The last round any rule runs in.
int last_round() {
  // Derived from the table, so a rule given a later round is run without a change here; at present
  // route_rules is last, in round 17.
  int last = 0;
  Policy().each([&](std::string_view, const auto&, const Rule& rule) {
    last = std::max({last, rule.round, rule.high_round});
  });
  return last;
}

// The member readers: the typed value of a stored member, or of a checked one.
void take(const Json* stored, Flag& into) { into = Flag::read(stored); }
void take(const Json* stored, Count& into) { into = Count::read(stored); }
void take(const Json* stored, Names& into) { into = Names::read(stored); }
void take(const Json* stored, std::string& into) {
  into = stored && stored->is_string() ? stored->as_string() : std::string();
}
void take(const Json* stored, double& into) { into = stored && stored->is_number() ? stored->to_double() : 0.0; }
void take(const Json* stored, Json& into) { into = stored ? *stored : Json(); }

Json written(const Flag& value) { return value.json(); }
Json written(const Count& value) { return value.json(); }
Json written(const Names& value) { return value.json(); }
Json written(const std::string& value) { return Json(value); }
Json written(double value) { return Json(value); }
Json written(const Json& value) { return value; }

}  // namespace

Flag Flag::read(const Json* stored) noexcept {
  return Flag{stored != nullptr && stored->is_bool() && stored->as_bool(), core::truthy(stored)};
}

Count Count::read(const Json* stored) noexcept {
  if (stored == nullptr) return Count{};
  if (stored->is_null()) return Count{Kind::none};
  // The int64 test must come before the general integer test, which then catches only larger
  // magnitudes: 9223372036854775807 is exact, 9223372036854775808 is wide.
  if (stored->is_int64()) return Count::of(stored->as_int());
  if (stored->is_integer()) return Count{Kind::wide};
  return Count{Kind::other};
}

std::int64_t Count::limit(std::string_view field) const {
  switch (kind) {
    case Kind::exact:
      return value;
    case Kind::wide:
      return std::numeric_limits<std::int64_t>::max();
    case Kind::absent:
      throw core::MissingKey(std::string(field));
    // Takes both null and other, so a member stored as null raises WrongType and only a missing
    // one raises MissingKey.
    default:
      throw core::WrongType("policy field " + std::string(field) + " is not an integer");
  }
}

Names Names::of(std::initializer_list<const char*> names) {
  Names out;
  for (const char* name : names) out.texts.emplace_back(name);
  // Sets the same counts that read() would find for such an array, so a default and its stored
  // form compare alike.
  out.items = out.texts.size();
  out.truthy = out.items > 0;
  return out;
}

Names Names::read(const Json* stored) {
  Names out;
  // Taken before the array test, so a stored text "x" reads as truthy although it has no items.
  out.truthy = core::truthy(stored);
  if (stored == nullptr || !stored->is_array()) return out;
  // Counts items of every kind while texts keeps only the texts: ["a", 5] gives two items and one
  // text, and [5] is not empty() although it holds no name.
  out.items = stored->as_array().size();
  for (const Json& item : stored->as_array()) {
    if (item.is_string()) out.texts.push_back(item.as_string());
  }
  return out;
}

// Writes the text items only, so ["a", 5] read from a stored row comes out as ["a"].
Json Names::json() const {
  core::JsonArray out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.emplace_back(text);
  return Json(std::move(out));
}

bool Names::contains(std::string_view name) const noexcept {
  return std::find(texts.begin(), texts.end(), name) != texts.end();
}

Policy parse_policy(const Json& value) {
  // Starting from the full defaults puts every known key in place, so contains() below doubles as
  // the test for unknown names.
  JsonObject result = to_json(Policy());
  if (!support::is_empty_value(value)) {
    if (!value.is_object()) fail("Tenant policy must be a JSON object");
    // All names are tested before any value, so an unknown member is reported ahead of every
    // broken rule.
    for (const auto& [key, given] : value.as_object()) {
      if (!result.contains(key)) fail("Unknown tenant policy fields");
    }
    // Members are set in place, so the result keeps the order of the table.
    for (const auto& [key, given] : value.as_object()) result.set(key, given);
  }
  // Serves only as a walker over names and rules; its default values are not read.
  const Policy table;
  const int rounds = last_round();
  // The rounds outrank table order: with both mode (round 9) and learned_ranking_enabled (round 3)
  // wrong, the second is reported although it stands later in the table.
  for (int round = 1; round <= rounds; ++round) {
    table.each([&](std::string_view key, const auto&, const Rule& rule) {
      if (round == rule.round || round == rule.high_round) {
        Json& member = result.at(key);
        // The member is moved out and replaced by what the rule returns. If the rule throws, the
        // emptied member is lost with the local result, and the caller's value is untouched.
        member = checked(key, std::move(member), rule, round);
      }
    });
  }
  return read_policy(result);
}

Policy::Policy(const JsonObject& stored) {
  // Overwrites every member, including those the row lacks, so the defaults do not survive: a
  // missing requests_per_minute reads as absent, not as 60.
  each([&](std::string_view key, auto& member, const Rule&) { take(stored.find(key), member); });
}

Policy read_policy(const JsonObject& stored) { return Policy(stored); }

JsonObject to_json(const Policy& policy) {
  JsonObject out;
  out.reserve(POLICY_FIELD_COUNT);
  policy.each([&](std::string_view key, const auto& member, const Rule&) {
    // Every field is written whatever it holds; a Count that is not exact becomes null.
    out.set(std::string(key), written(member));
  });
  return out;
}

const JsonObject& default_policy() {
  // Built once, on the first call, and shared by all callers for the life of the program;
  // initialization of a local static is thread-safe.
  static const JsonObject defaults = to_json(Policy());
  return defaults;
}

JsonObject policy(const Json& value) { return to_json(parse_policy(value)); }

}  // namespace brindlecoast::service::config
