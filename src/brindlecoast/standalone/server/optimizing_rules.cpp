/*
 * Turns a request's headers, body and tenant policy into the settings that the optimizing steps
 * run with, and builds the JSON change records that report what was done. A Fidelity value carries
 * the state: settle_fidelity starts it, rewrites reads it to choose passes, apply_rewrites changes
 * the body, and settle_recovery completes it from that changed body. The compaction gate, the
 * expansion-tool decision and the session digest read the completed value, so calling them earlier
 * would show them default recovery fields. Change records share one shape, and count_changes tells
 * the special ones apart by the presence of a "held" or "added" member.
 */
#include "brindlecoast/standalone/server/optimizing_rules.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/cache_economics.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "brindlecoast/service/deferred_tools.hpp"
#include "brindlecoast/service/instruction_wire.hpp"
#include "brindlecoast/service/schema_compaction.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/tool_loop.hpp"
#include "brindlecoast/standalone/codec.hpp"
#include "brindlecoast/standalone/server/app.hpp"
#include "brindlecoast/standalone/server/planning.hpp"
#include "brindlecoast/service/durable/refusals.hpp"

namespace brindlecoast::standalone::server::optimizing {

namespace {

namespace engine = service::engine;

// Snake-case and camel-case spellings are separate entries, and prefix_tokens adds up whichever
// are present.
constexpr std::string_view kPrefixKeys[] = {"system",       "systemInstruction", "system_instruction", "instructions",
                                            "tools",        "toolConfig",        "tool_config"};
// Order matters: freeze_before uses the first of these that holds an array.
constexpr std::string_view kMessageFields[] = {"input", "messages", "contents"};

// A fidelity under which none of the three rewrites may run.
bool keeps_bytes(std::string_view fidelity) {
  return fidelity == engine::VERBATIM || fidelity == engine::BYTE_EXACT;
}

// Only a missing member gives the fallback. A member stored as null comes back as null, so the two
// cases stay distinct in the session digest.
Json policy_or(const JsonObject& policy, std::string_view key, Json fallback) {
  const Json* value = policy.find(key);
  return value ? *value : std::move(fallback);
}

// An absent header becomes null and an empty one becomes "", which the session digest tells apart.
Json header_or_null(const net::Headers& headers, std::string_view name) {
  std::optional<std::string> value = header_value(headers, name);
  return value ? Json(std::move(*value)) : Json();
}

}  // namespace

// The comparison is exact, so "true", "01" and an empty value all leave the switch off.
bool switch_on(const net::Headers& headers, std::string_view name) {
  const std::optional<std::string_view> value = headers.find(name);
  return value && *value == "1";
}

bool given(const net::Headers& headers, std::string_view name) {
  const std::optional<std::string_view> value = headers.find(name);
  return value && !value->empty();
}

std::optional<std::string> header_value(const net::Headers& headers, std::string_view name) {
  const std::optional<std::string_view> value = headers.find(name);
  if (!value) return std::nullopt;
  std::string out;
  out.reserve(value->size());
  // The loop variable is unsigned so that an octet above 0x7F is passed on as its Latin-1 code
  // point and not as a negative number: 0xE9 becomes the letter é. Such octets can take more than
  // one byte in the result, so the reserved size is only a starting point.
  for (const unsigned char c : *value) core::text::append(out, c);
  return out;
}

// Duplicates in the policy's list collapse, and the result is a copy independent of the policy.
std::set<std::string> names(const service::config::Names& list) {
  return std::set<std::string>(list.texts.begin(), list.texts.end());
}

// The recovery fields and compaction_sink keep their defaults here, because they depend on the
// body after the rewrites, which in turn need the fidelity and compaction_only set here.
Fidelity settle_fidelity(const net::Headers& headers, const service::config::Policy& policy, std::string_view mode,
                         bool lapse_carry, bool durable_state_enabled) {
  Fidelity out;
  out.fidelity = header_value(headers, "x-pelmora-fidelity").value_or(std::string(engine::VALUE_PRESERVING));
  // All three conditions must hold: the lossy contract, somewhere durable to keep originals, and
  // at least one policy switch for a pass that drops text. An absent fidelity header means value
  // preserving, so elision is then off whatever the policy says.
  out.elision = out.fidelity == engine::LOSSY_CODE && durable_state_enabled &&
                (policy.code_elision_enabled.truthy || policy.read_lifecycle_enabled.truthy ||
                 policy.cold_history_enabled.truthy);
  // The profile is stripped and lower-cased before comparison, so " Compaction " matches. Outside
  // "optimize" mode compaction_only stays false, even for a carried-over conversation.
  const std::string profile = header_value(headers, "x-pelmora-profile").value_or("");
  out.compaction_only =
      mode == "optimize" && (lapse_carry || core::ascii::lower(core::pychars::strip(profile)) == "compaction");
  return out;
}

Rewrites rewrites(const net::Headers& headers, const service::config::Policy& policy, std::string_view mode,
                  const Fidelity& fidelity, const Blocked& blocked) {
  Rewrites out;
  // Returning the default value leaves all three rewrites off. Shadow mode ends here too, so its
  // body is not rewritten by these passes.
  if (mode != "optimize" || fidelity.compaction_only || keeps_bytes(fidelity.fidelity)) return out;
  // A non-empty account header rules out deferral and the instruction dictionary, but has no
  // effect on tool schema compaction.
  const bool signed_in = given(headers, "chatgpt-account-id");
  out.tool_schemas = policy.tool_schema_compaction_enabled.truthy &&
                     !blocked.contains(std::string(service::schema_compaction::ENCODING));
  out.deferral = switch_on(headers, "x-pelmora-defer-tools") && !signed_in && policy.deferred_tool_models.truthy &&
                 !blocked.contains("provider_native_discovery_v1");
  out.dictionary = switch_on(headers, "x-pelmora-instruction-dictionary") && !signed_in &&
                   policy.instruction_dictionary_models.truthy && !blocked.contains("instruction_dictionary_v1");
  return out;
}

// The passes run in sequence on the same body, so each one sees what the earlier ones produced:
// deferral works on schemas that are already compacted. Changing the order changes both the bytes
// sent and the order of the records.
JsonArray apply_rewrites(Json& body, const Rewrites& chosen, service::dialect::Provider provider,
                         const service::config::Policy& policy) {
  JsonArray changes;
  // The body is replaced only when a pass returns a new one. Records are collected either way, so
  // a pass may report something without having changed the body.
  const auto take = [&body, &changes](std::optional<Json>& rewritten, std::vector<Json>& records) {
    if (rewritten) body = std::move(*rewritten);
    for (Json& record : records) changes.push_back(std::move(record));
  };
  if (chosen.tool_schemas) {
    service::schema_compaction::Compacted result = service::schema_compaction::compact_tools(body);
    take(result.body, result.changes);
  }
  if (chosen.deferral) {
    service::deferred_tools::Prepared result = service::deferred_tools::prepare(
        body, provider, names(policy.deferred_tool_models), names(policy.protected_tools));
    take(result.body, result.changes);
  }
  if (chosen.dictionary) {
    service::instruction_wire::Prepared result =
        service::instruction_wire::prepare(body, provider, names(policy.instruction_dictionary_models));
    take(result.body, result.changes);
  }
  return changes;
}

// The loop header is enough by itself, while the recovery MCP header counts only when that server
// is enabled.
bool can_fetch_handles(const net::Headers& headers, bool mcp_enabled) {
  return switch_on(headers, "x-pelmora-expand-loop") || (switch_on(headers, "x-pelmora-recovery-mcp") && mcp_enabled);
}

// Must run after apply_rewrites, since the injection probe looks at the body that will go out, and
// before anything that reads the sinks or offload_tools.
void settle_recovery(Fidelity& fidelity, const Json& body, std::string_view path, service::dialect::Provider provider,
                     const net::Headers& headers, const service::config::Policy& policy, bool lapse_carry,
                     bool durable_state_enabled, bool mcp_enabled) {
  fidelity.recovery_provider = service::dialect::recovery_provider(path, provider);
  fidelity.recovery_available = service::tool_loop::can_inject(body, fidelity.recovery_provider);
  // Elision already implies a sink. Otherwise compaction alone can justify one: with the lossy
  // contract, durable state and only compaction_enabled on, elision is false and compaction_sink
  // is true. A carried-over conversation gets the sink even where the policy has compaction off.
  fidelity.compaction_sink = fidelity.elision || (fidelity.fidelity == engine::LOSSY_CODE && durable_state_enabled &&
                                                  (policy.compaction_enabled.truthy || lapse_carry));
  // A client that fetches handles through the loop loses its lossy passes
  // where the loop cannot offer the tool to this request; a provider the
  // loop does not serve at all (Gemini) never gets the tool, and the header
  // leaves its passes as they are without it.
  if (switch_on(headers, "x-pelmora-expand-loop") && !fidelity.recovery_available &&
      service::tool_loop::has_tool_shape(fidelity.recovery_provider)) {
    fidelity.elision = false;
    fidelity.compaction_sink = false;
  }
  // Computed after the guard above, because it relies on elision: when the guard clears elision,
  // tool output must not be hidden behind handles that the client could not open.
  fidelity.offload_tools = service::dialect::of(fidelity.recovery_provider).recovers_history &&
                           fidelity.elision && switch_on(headers, "x-pelmora-tool-recovery") &&
                           can_fetch_handles(headers, mcp_enabled);
}

// The header can only turn cache mode on. Sending "0" does not override a policy default that is
// on.
bool cache_mode(const net::Headers& headers, const service::config::Policy& policy) {
  return switch_on(headers, "x-pelmora-mode-cache") || policy.cache_mode_default.truthy;
}

std::int64_t prefix_tokens(const Json& body) {
  std::int64_t total = 0;
  if (!body.is_object()) return total;
  for (const std::string_view key : kPrefixKeys) {
    const Json* value = body.find(key);
    // Null, empty and otherwise falsy blocks add nothing. Each value is serialised and counted
    // alone, without its key, so the sum is an estimate and not the count of one joined text.
    if (value && truthy(*value)) total += static_cast<std::int64_t>(codec::tokens(core::dumps(*value)));
  }
  return total;
}

std::size_t freeze_before(const Json& body, std::int64_t cached_tokens) {
  if (cached_tokens <= 0 || !body.is_object()) return 0;
  for (const std::string_view field : kMessageFields) {
    const Json* messages = body.find(field);
    // A field of another type is passed over, not treated as the end of the search: a body with a
    // text "input" and an array "messages" is measured on "messages".
    if (!messages || !messages->is_array()) continue;
    const auto count = [](const Json& message) {
      return static_cast<std::int64_t>(codec::tokens(core::dumps(message)));
    };
    // The messages are counted in the same way as the prefix blocks, by their serialised JSON, so
    // that both can be weighed against the one cached-token figure. The prefix estimate goes in
    // too, because the provider's cached count covers those blocks as well as messages.
    return service::cache_economics::freeze_boundary(messages->as_array(), cached_tokens, count, 0.9,
                                                     prefix_tokens(body));
  }
  return 0;
}

// Needs the Fidelity as settle_recovery left it, for both the sink and the recovery provider. The
// test that examines the body comes after the header and flag tests, so a request that fails those
// skips it.
bool compaction_gate(const net::Headers& headers, std::string_view mode, const Fidelity& fidelity,
                     const Blocked& blocked, bool mcp_enabled, const Json& body, bool compactor) {
  return given(headers, "x-pelmora-compaction") && mode == "optimize" && fidelity.compaction_sink &&
         service::dialect::of(fidelity.recovery_provider).recovers_history &&
         can_fetch_handles(headers, mcp_enabled) && !blocked.contains("compaction_v1") &&
         !codec::requires_verbatim_history(body) && compactor;
}

CompactionLimits compaction_limits(std::string_view path, const net::Headers& headers,
                                   service::dialect::Provider recovery_provider, bool lapse_carry) {
  namespace compaction = service::compaction;
  CompactionLimits limits;
  limits.keep_recent = compaction::KEEP_RECENT;
  limits.min_drop = compaction::MIN_DROP;
  // Parts overwrite the defaults one by one, and a key not listed here is ignored. A part left out
  // keeps its default, so a header that gives only "soft" still has hard at 600,000.
  for (const auto& [key, value] : compaction_parts(headers.get("x-pelmora-compaction"))) {
    if (key == "soft") limits.soft = value;
    if (key == "hard") limits.hard = value;
    if (key == "pause") limits.pause = value;
    if (key == "keep") limits.keep_recent = value;
    if (key == "min") limits.min_drop = value;
    if (key == "cold") limits.cold_gap = value;
    if (key == "floor") limits.cold_floor = value;
  }
  // The subscription's prompt cache charges a write as a plain input token.
  if (recovery_provider == service::dialect::Provider::codex) limits.cache_write = 1.0;
  limits.client_window = _client_window(path, headers);
  limits.expand_loop = switch_on(headers, "x-pelmora-expand-loop");
  if (lapse_carry) {
    // The window, less the reserve kept for the client, is turned from tokens into the estimate
    // units that soft and hard are measured in.
    const double cap = static_cast<double>(limits.client_window - compaction::CLIENT_RESERVE) * compaction::EST_PER_TOKEN;
    // A window read from the header may be huge: the cap saturates.
    const std::int64_t whole = cap >= 9.2e18    ? std::numeric_limits<std::int64_t>::max()
                               : cap <= -9.2e18 ? std::numeric_limits<std::int64_t>::min()
                                                : static_cast<std::int64_t>(cap);
    // Hard is lowered first, then soft is held to the new hard, which keeps soft at or below hard.
    // With the defaults and a cap of 200,000, both become 200,000; with a cap of 400,000, hard
    // becomes 400,000 and soft stays at 250,000.
    limits.hard = std::min(limits.hard, whole);
    limits.soft = std::min(limits.soft, limits.hard);
  }
  // A "cold" part of 0 is the client's way to turn the cold trigger off. The floor goes with it,
  // even if the header also gave a "floor".
  if (limits.cold_gap == 0) {
    limits.cold_gap.reset();
    limits.cold_floor.reset();
  }
  return limits;
}

// The optional limits are copied only when set, so an unset one leaves the value ApplyOptions
// starts with. The store is moved in and belongs to the returned options.
service::compaction::ApplyOptions compaction_options(const CompactionLimits& limits, service::compaction::Store store,
                                                     double now) {
  service::compaction::ApplyOptions o;
  o.soft = limits.soft;
  o.hard = limits.hard;
  o.pause = static_cast<double>(limits.pause);
  o.store = std::move(store);
  o.now = now;
  o.keep_recent = limits.keep_recent;
  o.min_drop = limits.min_drop;
  if (limits.cold_gap) o.cold_gap = static_cast<double>(*limits.cold_gap);
  if (limits.cold_floor) o.cold_floor = static_cast<double>(*limits.cold_floor);
  o.cold_payback = limits.cold_payback;
  if (limits.cache_write) o.cache_write = *limits.cache_write;
  o.client_window = limits.client_window;
  o.expand_loop = limits.expand_loop;
  return o;
}

// Stricter than can_fetch_handles: the expansion loop itself must be on, and the recovery MCP
// server is no substitute.
bool cold_history(const net::Headers& headers, const service::config::Policy& policy, bool recovery_available) {
  return policy.cold_history_enabled.truthy && recovery_available && switch_on(headers, "x-pelmora-expand-loop") &&
         switch_on(headers, "x-pelmora-cold-history") && !given(headers, "chatgpt-account-id");
}

bool use_session(const net::Headers& headers, const service::config::Policy& policy, std::string_view mode,
                 bool durable_state_enabled) {
  return durable_state_enabled && policy.sessions_enabled.truthy && given(headers, "x-pelmora-session") &&
         mode == "optimize";
}

std::optional<std::int64_t> session_revision(const net::Headers& headers) {
  const std::optional<std::string_view> value = headers.find("x-pelmora-session-revision");
  if (!value) return std::nullopt;
  // The length limit comes before the conversion, so std::stoll cannot overflow: the largest
  // accepted value is 9,999,999,999. An empty header, a sign or a space is refused, not read as
  // absent.
  const bool digits = !value->empty() && value->size() <= 10 &&
                      std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) throw service::storage::Denied(brindlecoast::service::durable::refusals::invalid_session_revision);
  return std::stoll(std::string(*value));
}

// The digest covers position as well as value, so adding, removing or reordering a part changes
// the version of every session. Fidelity must already be settled and references_enabled decided,
// since both feed into it.
std::string session_version(const Blocked& blocked, const JsonObject& policy, const Fidelity& fidelity,
                            const net::Headers& headers, bool references_enabled) {
  JsonArray sorted;
  // Blocked is an ordered set, so the same names give the same list, whatever order they were
  // blocked in.
  for (const std::string& name : blocked) sorted.push_back(Json(name));
  JsonArray parts;
  parts.reserve(16);
  parts.push_back(Json(engine::OPTIMIZER_VERSION));
  parts.push_back(Json(std::move(sorted)));
  parts.push_back(policy_or(policy, "protected_tools", Json()));
  parts.push_back(Json(fidelity.fidelity));
  parts.push_back(Json(fidelity.offload_tools));
  parts.push_back(Json(fidelity.recovery_available));
  parts.push_back(policy_or(policy, "tool_schema_compaction_enabled", Json(false)));
  parts.push_back(policy_or(policy, "deferred_tool_models", Json::array()));
  // The raw header value is used, not the switch it stands for: absent, "0" and "1" give three
  // different versions, although the first two both mean off.
  parts.push_back(header_or_null(headers, "x-pelmora-defer-tools"));
  parts.push_back(policy_or(policy, "instruction_dictionary_models", Json::array()));
  parts.push_back(header_or_null(headers, "x-pelmora-instruction-dictionary"));
  parts.push_back(policy_or(policy, "cold_history_enabled", Json()));
  parts.push_back(header_or_null(headers, "x-pelmora-cold-history"));
  parts.push_back(policy_or(policy, "context_reference_models", Json::array()));
  parts.push_back(Json(references_enabled));
  parts.push_back(Json("pelmora.context_refs.v1"));
  return core::sha256_hex(core::dumps(Json(std::move(parts))));
}

// Tests the cheap conditions first and scans the body for a verbatim request last. The model must
// be a text that appears in the policy's list, so a body without a model gets no references.
bool references_enabled(bool use_session, const Fidelity& fidelity, const net::Headers& headers, const Json& body,
                        const service::config::Policy& policy, bool available) {
  if (!available || !use_session || fidelity.fidelity != engine::LOSSY_CODE ||
      !switch_on(headers, "x-pelmora-context-references")) {
    return false;
  }
  const Json* model = body.is_object() ? body.find("model") : nullptr;
  if (!model || !model->is_string() || !policy.context_reference_models.contains(model->as_string())) return false;
  if (given(headers, "chatgpt-account-id")) return false;
  return !codec::requires_verbatim(body);
}

// The budget is in milliseconds and the time spent in seconds: 50 ms with 0.02 s spent leaves 30,
// and with 0.08 s spent leaves 0.
double remaining_budget_ms(double budget_ms, double spent_seconds) {
  return std::max(0.0, budget_ms - spent_seconds * 1000.0);
}

// The order of the tests decides which reason is reported: with durable state and cache mode both
// off, the answer is "durable_state_off". The reasons are string literals, so the returned view
// stays valid after the call.
std::optional<std::string_view> history_hold(bool cache_mode, bool durable_state_enabled,
                                             const service::config::Policy& policy, bool use_session) {
  if (use_session) return std::nullopt;
  if (!durable_state_enabled) return "durable_state_off";
  if (!cache_mode) return "cache_mode_off";
  if (!policy.sessions_enabled.truthy) return "cache_not_learned";
  return std::nullopt;
}

// The "held" member marks the record for is_held, and "texts" says how many texts the pass would
// have rewritten.
Json held_record(std::string_view encoding, std::string_view reason, std::size_t held) {
  JsonObject record;
  record.set("encoding", Json(encoding));
  record.set("before_tokens", 0);
  record.set("after_tokens", 0);
  record.set("fidelity", Json(engine::fidelity_label(encoding)));
  record.set("optimizer_version", engine::OPTIMIZER_VERSION);
  record.set("held", Json(reason));
  record.set("texts", static_cast<std::int64_t>(held));
  return Json(std::move(record));
}

// Only the presence of the member counts, not its value, so no record of a real change may carry
// "held".
bool is_held(const Json& record) { return record.is_object() && record.find("held") != nullptr; }

// Call it after settle_recovery, which clears both sinks when a provider with a tool shape cannot
// take the tool in this request. Either sink is enough, since elided texts and compacted messages
// both leave handles to expand.
bool inject_expand(const Fidelity& fidelity, std::string_view mode, const net::Headers& headers) {
  return (fidelity.elision || fidelity.compaction_sink) && mode == "optimize" &&
         switch_on(headers, "x-pelmora-expand-loop");
}

std::int64_t shaping_level(const net::Headers& headers, const service::config::Policy& policy) {
  // A policy value with no exact integer reading counts as level 0.
  std::int64_t level = policy.output_shaping_level.exact().value_or(0);
  const std::optional<std::string_view> value = headers.find("x-pelmora-output-shaping");
  if (!value || value->empty()) return level;
  // Leading zeros count; anything past one digit's worth above 5 is ignored.
  std::int64_t asked = 0;
  // One character that is not a digit drops the whole header in favour of the policy: "3x" and
  // "-1" both do. The running value saturates at 6, so a long run of digits cannot overflow and
  // still ends above 5: "005" gives 5, while "12" falls back to the policy.
  for (const char c : *value) {
    if (c < '0' || c > '9') return level;
    asked = core::arith::saturating_append_digit<std::int64_t>(asked, c - '0', 6);
  }
  return asked <= 5 ? asked : level;
}

// An empty text or null counts as no previous response.
bool continues_stored_response(const Json& body) {
  const Json* previous = body.is_object() ? body.find("previous_response_id") : nullptr;
  return previous && previous->is_string() && !previous->as_string().empty();
}

std::optional<std::string> named_conversation(const Json& body) {
  const Json* key = body.is_object() ? body.find("prompt_cache_key") : nullptr;
  if (!key || !key->is_string() || key->as_string().empty()) return std::nullopt;
  // The key is hashed together with its field name, so the digest differs from that of the bare
  // text. The first 32 hexadecimal digits keep 128 bits of it.
  return core::sha256_hex(core::dumps(Json::array({"prompt_cache_key", *key}))).substr(0, 32);
}

Json shaping_control_record() {
  JsonObject record;
  record.set("encoding", "output_shaping_control");
  record.set("before_tokens", 0);
  record.set("after_tokens", 0);
  record.set("fidelity", "value_preserving");
  record.set("optimizer_version", engine::OPTIMIZER_VERSION);
  return Json(std::move(record));
}

Json shaping_record(std::int64_t level, const service::output_shaping::Applied& applied) {
  JsonObject record;
  // The number is the level only if verbosity was applied, otherwise 0. At level 3, both changes
  // give "output_shaping_v1:3+effort" and effort alone gives "output_shaping_v1:0+effort".
  record.set("encoding", "output_shaping_v1:" + std::to_string(applied.verbosity ? level : 0) +
                             (applied.effort ? "+effort" : ""));
  record.set("before_tokens", 0);
  record.set("after_tokens", 0);
  record.set("fidelity", "value_preserving");
  record.set("optimizer_version", engine::OPTIMIZER_VERSION);
  return Json(std::move(record));
}

namespace {

// Reads a name on the tool itself first, then one inside its "function" object. Anything without a
// text name gives an empty view, which matches none of the tests below. The view points into the
// tool and lasts only as long as it does.
std::string_view tool_name(const Json& tool) {
  if (!tool.is_object()) return {};
  const Json* name = tool.find("name");
  if (!name) {
    const Json* function = tool.find("function");
    name = function && function->is_object() ? function->find("name") : nullptr;
  }
  return name && name->is_string() ? std::string_view(name->as_string()) : std::string_view();
}

// A prefix test, so it accepts the bare namespace as well as each tool named under it.
bool recovery_server_tool(std::string_view name) { return name.starts_with(RECOVERY_SERVER_PREFIX); }

bool resource_tool(std::string_view name) {
  return name == "list_mcp_resources" || name == "list_mcp_resource_templates" || name == "read_mcp_resource";
}

}  // namespace

// The pointers refer to elements of the body's own array, so the body must outlive them and its
// tool list must not change while they are in use. The resource tools count only when `responses`
// is true, as elsewhere nothing ties them to the recovery server.
std::vector<const Json*> registered_recovery_tools(const Json& body, bool responses) {
  std::vector<const Json*> out;
  const Json* tools = body.is_object() ? body.find("tools") : nullptr;
  if (!tools || !tools->is_array()) return out;
  for (const Json& tool : tools->as_array()) {
    const std::string_view name = tool_name(tool);
    if (recovery_server_tool(name) || (responses && resource_tool(name))) out.push_back(&tool);
  }
  return out;
}

// Walks the body with an explicit stack, so deep nesting does not use up the call stack. The last
// value pushed is read first, so later members come before earlier ones, while mentions within one
// text stay in reading order. Repeats are kept, and the views point into the body, which must stay
// unchanged while they are used.
std::vector<std::string_view> recovery_mentions(const Json& body) {
  std::vector<std::string_view> out;
  if (!body.is_object()) return out;
  // The cast is required, because std::isalnum is undefined for a negative char, which a byte of
  // non-ASCII text can be.
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  std::vector<const Json*> stack;
  for (const auto& [key, member] : body.as_object()) {
    // Only the top-level tool list is left out; a "tools" member deeper in the body is still
    // searched.
    if (key != "tools") stack.push_back(&member);
  }
  while (!stack.empty()) {
    const Json* value = stack.back();
    stack.pop_back();
    if (value->is_array()) {
      for (const Json& item : value->as_array()) stack.push_back(&item);
    } else if (value->is_object()) {
      for (const auto& [key, member] : value->as_object()) {
        if (key != "name") stack.push_back(&member);
      }
    } else if (value->is_string()) {
      const std::string_view text = value->as_string();
      for (std::size_t at = text.find(RECOVERY_SERVER_PREFIX); at != std::string_view::npos;
           at = text.find(RECOVERY_SERVER_PREFIX, at)) {
        // Extends the match over letters, digits and underscores to take in the full tool name:
        // "call mcp__pelmora_recovery__fetch, then" gives "mcp__pelmora_recovery__fetch". The
        // search resumes at the end of the match, so each pass moves forward and the loop ends.
        std::size_t end = at + RECOVERY_SERVER_PREFIX.size();
        while (end < text.size() && word(text[end])) ++end;
        out.push_back(text.substr(at, end - at));
        at = end;
      }
    }
  }
  return out;
}

// The names are copied into the record, so it does not depend on the body that the views point
// into. The "added" member is what keeps count_changes from counting a transformed block.
Json additions_record(std::int64_t added, const std::vector<std::string_view>& what) {
  JsonArray names;
  for (const std::string_view name : what) names.emplace_back(std::string(name));
  JsonObject record;
  record.set("encoding", "request_additions_v1");
  record.set("before_tokens", 0);
  record.set("after_tokens", added);
  record.set("fidelity", "value_preserving");
  record.set("optimizer_version", engine::OPTIMIZER_VERSION);
  record.set("added", Json(std::move(names)));
  return Json(std::move(record));
}

// Changes the counters without any locking, so the caller must be on the thread that owns them. A
// record of 1,200 tokens before and 700 after adds one block, 1,200 to input and 700 to output; an
// additions record of 90 tokens adds only 90 to output.
void count_changes(Stats& stats, const JsonArray& changes) {
  // A missing count, or one that is not an integer, is taken as 0, so an incomplete record does
  // not stop the tally.
  const auto tokens = [](const Json& record, std::string_view key) -> std::int64_t {
    const Json* value = record.is_object() ? record.find(key) : nullptr;
    return value && value->is_int64() ? value->as_int() : 0;
  };
  for (const Json& record : changes) {
    if (is_held(record)) continue;  // nothing was transformed
    // What the proxy added transformed no block, and its tokens grew the
    // prompt.
    if (record.find("added") == nullptr) stats.transformed_blocks += 1;
    stats.local_input_tokens += tokens(record, "before_tokens");
    stats.local_output_tokens += tokens(record, "after_tokens");
  }
}

}  // namespace brindlecoast::standalone::server::optimizing
