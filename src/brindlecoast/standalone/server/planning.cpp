// The planner's stages that run on every request (provider, mount, routing,
// generation defaults, model, output limit, scope, recovered handles, mode,
// compaction carry-over), the branch into the optimizing stages, and the
// cost reservation.

#include <algorithm>
#include <limits>

#include "brindlecoast/core/arith.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/routing.hpp"
#include "brindlecoast/service/usage.hpp"
#include "brindlecoast/standalone/server/request_context.hpp"
#include "brindlecoast/standalone/server/upstream.hpp"
#include "brindlecoast/standalone/server/refusals.hpp"

namespace brindlecoast::standalone::server {

using core::Json;
using core::JsonObject;
using storage::Denied;
namespace dialect = service::dialect;

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Runs `work` inline for a small body, else on a worker thread.
template <class F>
auto blocking(const Planning& planning, F work) -> net::Task<std::invoke_result_t<F&>> {
  if (planning.body_bytes && *planning.body_bytes <= INLINE_BODY_BYTES) co_return work();
  co_return co_await net::run_blocking(std::move(work));
}

const Json* member(const JsonObject& object, std::string_view name) { return object.find(name); }

// An output limit as the hosted checks take it: an integer from 1 to `cap`.
std::int64_t checked_limit(const Json& value, std::int64_t cap) {
  if (!value.is_int64() || value.as_int() < 1 || value.as_int() > cap) {
    throw Denied(refusals::output_limit_exceeded);
  }
  return value.as_int();
}

// The provider mount named by the mount layer.
void mount_stage(const RequestContext& context, Planning& p) {
  const std::string name = p.headers.get(INTERNAL_MOUNT_HEADER);
  const Json* mount = context.settings().provider_mounts.find(name);
  if (!mount || !mount->is_object() || mount->as_object().empty()) return;
  p.mount = mount;
  const JsonObject& record = mount->as_object();
  if (const Json* tenants = member(record, "tenants"); tenants && tenants->is_array() && !tenants->as_array().empty()) {
    const auto& list = tenants->as_array();
    const bool listed = std::any_of(list.begin(), list.end(), [&](const Json& entry) {
      return entry.is_string() && entry.as_string() == p.tenant->id;
    });
    if (!listed) throw Denied(refusals::provider_mount_not_allowed);
  }
  // The configuration admits only mountable providers' names.
  if (const Json* provider = member(record, "provider"); provider && provider->is_string()) {
    if (const std::optional<dialect::Provider> named = dialect::parse(provider->as_string())) p.provider = *named;
  }
  if (const Json* model = member(record, "model"); model && truthy(model)) {
    const Json* asked = p.body.find("model");
    if (!asked || !(*asked == *model)) throw Denied(refusals::provider_mount_model_mismatch);
  }
}

// Model routing and generation defaults.
void routing_stages(Planning& p) {
  const service::config::Policy& policy = p.typed->fields();
  if (p.headers.get("x-pelmora-model-policy") != "pinned") {
    const Json& rules = policy.route_rules;
    const bool has_rules = rules.is_array() && !rules.as_array().empty();
    if (!dialect::of(p.provider).routes_models && has_rules) {
      throw Denied(refusals::codex_model_routing_requires_explicit_client_selection);
    }
    if (has_rules) {
      const Json settings = Json::object({{"route_rules", rules}});
      service::engine::Routed routed = service::engine::route_model(p.body, settings, p.estimate);
      if (routed.body) {
        p.body = std::move(*routed.body);
        p.wire.reset();
      }
    }
  }
  if (p.headers.get("x-pelmora-generation-defaults") == "allow") {
    const Json& profiles = policy.generation_profiles;
    if (profiles.is_array()) {
      for (const Json& profile : profiles.as_array()) {
        service::routing::Defaults applied = service::routing::defaults(p.body, p.provider, p.path, &profile, true);
        if (applied.body) {
          p.body = std::move(*applied.body);
          p.wire.reset();
        }
      }
    }
  }
}

// The model name and its check.
void model_stage(Planning& p) {
  Json model = Json("");
  if (const Json* named = p.body.find("model")) model = *named;
  if (dialect::of(p.provider).model_in_path) {
    std::string_view path = p.path;
    const std::size_t at = path.find("/models/");
    std::string_view name = at == std::string_view::npos ? path : path.substr(at + 8);
    name = name.substr(0, name.find(':'));
    model = Json(std::string(name));
  }
  if (!model.is_string() || core::text::length(model.as_string()) > 200) throw Denied(refusals::invalid_model);
  p.model = model.as_string();
}

// The output-token allowance (hosted: checked and written in).
void output_limit_stage(const RequestContext& context, Planning& p) {
  const std::int64_t cap = p.typed->fields().max_output_tokens.exact().value_or(8192);
  if (!context.settings().hosted) {
    p.given = cap;
    return;
  }
  p.wire.reset();  // the limit is written into the body
  JsonObject& body = p.body.as_object();
  p.field = dialect::output_limit_field(p.provider, p.path);
  const dialect::OutputLimit written = dialect::of(p.provider).output_limit;
  const Json* given = body.find(p.field);
  if (!given) given = body.find("max_tokens");
  const Json cap_json(cap);
  p.given = checked_limit(given ? *given : cap_json, cap);
  if (written == dialect::OutputLimit::generation_config) {
    Json* config = body.find("generationConfig");
    if (config && !config->is_object()) throw Denied(refusals::output_limit_exceeded);
    const Json* limit = config ? config->find("maxOutputTokens") : nullptr;
    p.given = checked_limit(limit ? *limit : cap_json, cap);
    if (!config) config = &body.set("generationConfig", Json(JsonObject()));
    config->as_object().set("maxOutputTokens", Json(p.given));
  } else if (written != dialect::OutputLimit::none) {
    body.set(p.field, Json(p.given));
  }
  if (!dialect::of(p.provider).dollar_billed) {
    const service::config::Policy& policy = p.typed->fields();
    for (const service::config::Count* budget :
         {&policy.hourly_budget_microusd, &policy.daily_budget_microusd, &policy.monthly_budget_microusd}) {
      if (budget->given()) throw Denied(refusals::codex_subscription_is_not_api_dollar_billing);
    }
  }
}

// The mode, asked by the header and capped by the policy.
void mode_stage(Planning& p) {
  const std::string_view policy_mode = p.typed->fields().mode;
  const std::optional<std::string_view> asked = p.headers.find("x-pelmora-mode");
  // Lower-casing Latin-1 maps no non-ASCII letter onto ASCII, so ASCII
  // lower case decides the comparison.
  p.mode = net::ascii_lower(asked ? *asked : policy_mode);
  if (p.mode != "passthrough" && p.mode != "shadow" && p.mode != "optimize") {
    throw Denied(refusals::invalid_optimization_mode);
  }
  if (policy_mode == "passthrough") p.mode = "passthrough";
  if (policy_mode == "shadow" && p.mode == "optimize") p.mode = "shadow";
}

// The price vector and the reservation.
void price_stage(const RequestContext& context, Planning& p, Plan& plan) {
  const JsonObject& prices = context.settings().prices;
  const Json* vector = prices.find(std::string(dialect::name(p.provider)) + ":" + p.model);
  if (!vector) vector = prices.find(p.model);
  if (!vector || !truthy(vector)) return;
  plan.prices = *vector;
  if (!vector->is_object()) return;
  const std::optional<std::string> dearest = service::usage::dearest_input_rate(vector->as_object());
  if (!dearest) return;
  Json reservation = *vector;
  reservation.as_object().set("input", Json(*dearest));
  service::usage::Usage usage;
  usage.input = p.estimate;
  usage.output = p.given;
  const std::optional<std::int64_t> reserved = service::usage::cost(usage, &reservation);
  if (reserved) {
    plan.reserved =
        core::arith::mul<std::int64_t>(*reserved, context.settings().max_retries + 1).value_or(kInt64Max);
  }
}

}  // namespace



std::string header_text(std::string_view value) {
  bool ascii = true;
  for (const unsigned char c : value) ascii = ascii && c < 0x80;
  if (ascii) return std::string(value);
  std::string out;
  out.reserve(value.size() * 2);
  for (const unsigned char c : value) core::text::append(out, c);
  return out;
}

std::vector<std::pair<std::string, std::string>> scope_headers(const net::Headers& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers) out.emplace_back(header_text(name), header_text(value));
  return out;
}

std::string_view strip_octets(std::string_view text) noexcept {
  auto space = [](char c) { return core::pychars::is_space(static_cast<unsigned char>(c)); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::int64_t> decimal_digits(std::string_view text) noexcept {
  text = strip_octets(text);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = core::arith::saturating_append_digit(value, c - '0');
  }
  return value;
}

std::vector<std::pair<std::string, std::int64_t>> compaction_parts(std::string_view header) {
  std::vector<std::pair<std::string, std::int64_t>> parts;
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view part = strip_octets(header.substr(start, end - start));
    const std::size_t equals = part.find('=');
    const std::string_view key = part.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
    if (std::optional<std::int64_t> number = decimal_digits(value)) parts.emplace_back(std::string(key), *number);
    start = end + 1;
  }
  return parts;
}

std::int64_t _client_window(std::string_view path, const net::Headers& headers) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::int64_t window = 200'000;
  if (path.ends_with("/responses")) {
    window = 258'400;
  } else if (headers.get("anthropic-beta").find("context-1m") != std::string::npos) {
    window = 1'000'000;
  }
  for (const auto& [key, value] : compaction_parts(headers.get("x-pelmora-compaction"))) {
    if (key == "window") window = value;
  }
  return window;
}

bool _past_client_limit(const Json& body, std::string_view path, const net::Headers& headers) {
  const double limit = static_cast<double>(_client_window(path, headers) - service::compaction::CLIENT_RESERVE) *
                       service::compaction::EST_PER_TOKEN;
  return static_cast<double>(service::compaction::_est(body)) > limit;
}

net::Task<Plan> plan_request(RequestContext context, Json body, std::string path, const net::Headers& headers,
                             const storage::TenantRecord& tenant, JsonObject* session_result,
                             std::optional<std::size_t> body_bytes, RequestFacts* facts,
                             std::optional<Prewritten> written) {
  auto p = std::make_shared<Planning>();
  p->body = std::move(body);
  p->path = std::move(path);
  p->headers = headers;
  p->tenant = &tenant;
  p->session_result = session_result;
  p->facts = facts;
  p->body_bytes = body_bytes;
  if (!p->body.is_object()) throw core::InvalidValue("a request body must be a JSON object");

  // The provider, the tenant's policy and the provider mount come first:
  // every later stage reads them.
  p->provider = provider_for(p->path, p->headers);
  p->policy = &tenant.policy;
  p->typed = storage::policy_of(tenant);
  mount_stage(context, *p);
  // The input estimate. (Lambdas are named before the await: GCC 12
  // mishandles a lambda temporary in a full expression that suspends.)
  // Its text is the body's wire form too, for as long as no stage rewrites
  // the body.
  if (written) {
    p->wire = std::move(written->wire);
    p->estimate = written->estimate;
    p->wire_surrogate = written->surrogate;
  } else {
    auto estimate = [p] {
      p->wire = core::dumps(p->body);
      p->wire_surrogate = core::text::has_surrogate(*p->wire);
      return service::engine::input_estimate_of_wire(*p->wire);
    };
    p->estimate = co_await blocking(*p, std::move(estimate));
  }
  // Model routing, the model and the output limit, on the estimate.
  routing_stages(*p);
  model_stage(*p);
  output_limit_stage(context, *p);
  // The scope: a session names at most its first 256 characters (one
  // character per header octet).
  std::string session = header_text(std::string_view(p->headers.get("x-pelmora-session")).substr(0, 256));
  const Json provider(std::string(dialect::name(p->provider)));
  p->scope = service::engine::Engine::scope(Json(tenant.id), provider, Json(p->model), scope_headers(p->headers),
                                            Json(std::move(session)));
  // Handles already recovered in this scope.
  if (context.settings().durable_state_enabled) {
    storage::Store& db = context.store();
    auto read = [&db, p] { return service::durable::of(db).recovered_handles(p->tenant->id, p->scope); };
    std::vector<std::string> handles = co_await net::run_blocking(std::move(read));
    p->recovered = std::move(handles);
    context.engine().restore_recovered(p->scope, p->recovered);
  }
  // The mode; a conversation being compacted, or past the client's own
  // window, is carried into the optimizing branch even when the policy says
  // passthrough, so that its compacted head keeps being replayed.
  mode_stage(*p);
  const std::string_view policy_mode = p->typed->fields().mode;
  if (p->mode == "passthrough" && policy_mode == "passthrough" && context.settings().optimize &&
      !p->headers.get("x-pelmora-compaction").empty()) {
    // On the clock the compactor's write-backs were stamped with.
    bool carry = context.engine().compactor.compacting(p->scope, context.clock().wall());
    if (!carry) {
      auto past = [p] { return _past_client_limit(p->body, p->path, p->headers); };
      carry = co_await blocking(*p, std::move(past));
    }
    if (carry) {
      p->lapse_carry = true;
      p->mode = "optimize";
    }
  }
  // The optimizing branch, for every mode that may change the body.
  if (context.settings().optimize && p->mode != "passthrough") {
    const OptimizingBranch& branch = context.optimizing_branch();
    if (!branch) throw core::RuntimeFailure("the optimizing branch of planning is not part of this build");
    p->wire.reset();  // the branch may rewrite the body; it writes what it leaves
    co_await branch(context, p);
  }
  // The price and the plan, over the body as it will be sent.
  Plan plan;
  price_stage(context, *p, plan);
  plan.provider = p->provider;
  plan.model = p->model;
  if (p->mode == "optimize") plan.changes = std::move(p->changes);
  plan.elapsed = p->elapsed;
  plan.estimated = core::arith::saturating_add<std::int64_t>(p->estimate, p->given);
  plan.scope = p->scope;
  plan.body = std::move(p->body);
  plan.wire = std::move(p->wire);
  plan.wire_surrogate = p->wire_surrogate;
  co_return plan;
}

}  // namespace brindlecoast::standalone::server
