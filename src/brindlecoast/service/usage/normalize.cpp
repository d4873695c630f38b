// Provider usage reports mapped onto the normalized usage.

#include <array>
#include <string_view>

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/service/usage.hpp"

namespace brindlecoast::service::usage {

using core::Json;

namespace {

// normalized() checks these names in every report, whichever shape is expected. The shape
// functions rely on that: they call as_int() on these members unchecked, and a 0 from member()
// means absent or a real zero, not a bad value.
constexpr std::array<std::string_view, 10> kNumericFields = {
    "input_tokens",          "output_tokens",          "prompt_tokens",
    "completion_tokens",     "cache_read_input_tokens", "cache_creation_input_tokens",
    "promptTokenCount",      "candidatesTokenCount",   "thoughtsTokenCount",
    "cachedContentTokenCount"};

bool valid_count(const Json& v) noexcept { return v.is_int64() && v.as_int() >= 0; }

// The value of a member that has already been checked, or 0 when absent.
std::int64_t member(const core::JsonObject& o, std::string_view key) noexcept { return count(o.find(key)); }

// Python's falsiness of a JSON value: what counts as "no details".
bool falsy(const Json& v) noexcept {
  switch (v.kind()) {
    case Json::Kind::Null:
      return true;
    case Json::Kind::Bool:
      return !v.as_bool();
    case Json::Kind::Int:
      return v.as_int() == 0;
    case Json::Kind::Double:
      return v.as_double() == 0.0;
    case Json::Kind::String:
      return v.as_string().empty();
    case Json::Kind::Array:
    case Json::Kind::Object:
      return v.size() == 0;
    default:
      // Kinds not listed, such as big integers, count as present, so details() returns null for
      // them.
      return false;
  }
}

// The details object chosen from the Responses name, else the Chat
// Completions name. Presence decides; a falsy value reads as an empty object.
// Null when the chosen value is not an object.
const core::JsonObject* details(const core::JsonObject& raw, std::string_view first, std::string_view second) {
  // Static, so the pointer returned for missing details stays valid after the call.
  static const core::JsonObject kEmpty;
  const Json* v = raw.find(first);
  if (!v) v = raw.find(second);
  if (!v || falsy(*v)) return &kEmpty;
  return v->is_object() ? &v->as_object() : nullptr;
}

std::optional<Usage> anthropic(const core::JsonObject& raw) {
  // Both are required, so a map the stream observer has merged only in part gives no usage yet.
  if (!raw.contains("input_tokens") || !raw.contains("output_tokens")) return std::nullopt;
  Usage u;
  u.shape = Shape::Anthropic;
  const std::int64_t read = member(raw, "cache_read_input_tokens");
  const std::int64_t write = member(raw, "cache_creation_input_tokens");
  // Here the reported input leaves out cached tokens, so both cache counts are added: 100 input,
  // 40 read and 10 written give 150. An overflow in either sum refuses the report.
  const std::optional<std::int64_t> partial = core::arith::add(member(raw, "input_tokens"), read);
  const std::optional<std::int64_t> input = partial ? core::arith::add(*partial, write) : std::nullopt;
  if (!input) return std::nullopt;
  u.input = *input;
  u.cached_input = read;
  u.cache_write = write;
  u.output = member(raw, "output_tokens");
  if (const Json* creation = raw.find("cache_creation")) {
    if (!creation->is_object()) return std::nullopt;
    const Json* five = creation->find("ephemeral_5m_input_tokens");
    const Json* hour = creation->find("ephemeral_1h_input_tokens");
    // These nested counts are not among kNumericFields and are checked here, before as_int(). The
    // two must add up to the total written: for 10, 4 and 6 pass but 4 and 5 do not. An
    // overflowing sum is an empty optional, which also differs from `write`.
    if (!five || !hour || !valid_count(*five) || !valid_count(*hour) ||
        core::arith::add(five->as_int(), hour->as_int()) != write) {
      return std::nullopt;
    }
    u.cache_write_5m = five->as_int();
    u.cache_write_1h = hour->as_int();
  }
  return u;
}

std::optional<Usage> gemini(const core::JsonObject& raw) {
  if (!raw.contains("promptTokenCount")) return std::nullopt;
  Usage u;
  u.shape = Shape::Gemini;
  u.input = member(raw, "promptTokenCount");
  u.cached_input = member(raw, "cachedContentTokenCount");
  const Json* thoughts = raw.find("thoughtsTokenCount");
  // Thinking tokens are reported beside the candidates' tokens and are added to the output: 20 and
  // 5 give 25, with 5 as reasoning_output.
  const std::optional<std::int64_t> output = core::arith::add(member(raw, "candidatesTokenCount"), count(thoughts));
  if (!output) return std::nullopt;
  u.output = *output;
  // Cached tokens are already part of the prompt count, so they are not added and cannot exceed
  // it.
  if (u.cached_input > u.input) return std::nullopt;
  if (thoughts) u.reasoning_output = thoughts->as_int();
  return u;
}

std::optional<Usage> openai(const core::JsonObject& raw) {
  const Json* in = raw.find("input_tokens");
  // Input and output fall back to the older name separately, so a report may mix the two namings.
  if (!in) in = raw.find("prompt_tokens");
  const Json* out = raw.find("output_tokens");
  if (!out) out = raw.find("completion_tokens");
  if (!in || !out) return std::nullopt;
  Usage u;
  u.shape = Shape::OpenAI;
  u.input = in->as_int();
  u.output = out->as_int();
  const core::JsonObject* in_details = details(raw, "input_tokens_details", "prompt_tokens_details");
  // Details that are neither falsy nor an object refuse the whole report.
  if (!in_details) return std::nullopt;
  if (const Json* cached = in_details->find("cached_tokens")) {
    if (!valid_count(*cached)) return std::nullopt;
    u.cached_input = cached->as_int();
  }
  if (u.cached_input > u.input) return std::nullopt;
  const core::JsonObject* out_details = details(raw, "output_tokens_details", "completion_tokens_details");
  if (!out_details) return std::nullopt;
  if (const Json* reasoning = out_details->find("reasoning_tokens")) {
    // Reasoning tokens are a share of the output and are not added to it, unlike in gemini().
    if (!valid_count(*reasoning) || reasoning->as_int() > u.output) return std::nullopt;
    u.reasoning_output = reasoning->as_int();
  }
  return u;
}

}  // namespace

// Gives 0 for an invalid value as well as a missing one, so a caller that must tell them apart has
// to check first.
std::int64_t count(const Json* value) noexcept { return value && valid_count(*value) ? value->as_int() : 0; }

std::optional<Usage> normalized(const Json& raw, dialect::Provider provider) noexcept {
  const dialect::UsageShape shape = dialect::of(provider).usage;
  if (shape == dialect::UsageShape::none || !raw.is_object()) return std::nullopt;
  const core::JsonObject& o = raw.as_object();
  for (std::string_view field : kNumericFields) {
    const Json* v = o.find(field);
    // One bad count refuses the whole report, so a negative number is never read as 0.
    if (v && !valid_count(*v)) return std::nullopt;
  }
  switch (shape) {
    case dialect::UsageShape::anthropic:
      return anthropic(o);
    case dialect::UsageShape::gemini:
      return gemini(o);
    case dialect::UsageShape::openai:
    // This shape was turned away at the top; the case only completes the switch.
    case dialect::UsageShape::none:
      break;
  }
  return openai(o);
}

Json Usage::json() const {
  core::JsonObject o;
  // Both branches set the same four members; only the order differs, with output second for OpenAI
  // and last otherwise.
  if (shape == Shape::OpenAI) {
    o.set("input", input);
    o.set("output", output);
    o.set("cached_input", cached_input);
    o.set("cache_write", cache_write);
  } else {
    o.set("input", input);
    o.set("cached_input", cached_input);
    o.set("cache_write", cache_write);
    o.set("output", output);
  }
  // The optional counts are written only when set, so a reported 0 stays distinct from one that
  // was not reported.
  if (cache_write_5m) o.set("cache_write_5m", *cache_write_5m);
  if (cache_write_1h) o.set("cache_write_1h", *cache_write_1h);
  if (reasoning_output) o.set("reasoning_output", *reasoning_output);
  return Json(std::move(o));
}

}  // namespace brindlecoast::service::usage
