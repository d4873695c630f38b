/*
 * Turns a Config of loosely typed JSON values into a Settings of C++ types, with time units
 * carried by chrono durations. Config::settings() validates first and then copies field by field
 * through the small readers, which do no range checks of their own. A refused configuration leaves
 * by exception from validate(), so no half-filled Settings reaches a caller.
 */
#include <chrono>
#include <cmath>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/tuning/support.hpp"

namespace brindlecoast::service::config {

using core::Json;

namespace {

// Each reader below runs after validate(), which guarantees the kind (and,
// for integers, that they fit int64).
std::int64_t integer(const Json& value) { return tuning_support::integer_of(value).value(); }
// The reference points into the Config's own Json, so it holds only while that value is alive and
// unchanged.
const std::string& text(const Json& value) { return value.as_string(); }
core::Secret secret(const Json& value) { return core::Secret(value.as_string()); }

// The text is stored before the split is tried, so when split throws, the result has the full text
// and default parts. Code that needs the scheme or hostname must therefore rely on a rule in
// validate() for that field.
Url url(const Json& value) {
  Url out{value.as_string(), {}};
  try {
    out.parts = core::url::split(out.text);
  } catch (const core::InvalidValue&) {
    // Only fields whose parts no rule reads get here; they keep the text.
  }
  return out;
}

}  // namespace

Settings Config::settings() const {
  validate();
  Settings s;
  s.openai_url = url(openai_url);
  s.anthropic_url = url(anthropic_url);
  s.codex_url = url(codex_url);
  s.gemini_url = url(gemini_url);
  s.optimize = optimize.as_bool();
  s.max_body_bytes = integer(max_body_bytes);
  s.session_max_bytes = integer(session_max_bytes);
  s.tenant_session_max_bytes = integer(tenant_session_max_bytes);
  s.session_max_count = integer(session_max_count);
  s.max_inflight = integer(max_inflight);
  // The first value() unwraps the optional, the second gives the double. Fractions survive: 2.5
  // stays 2.5 seconds.
  s.timeout = std::chrono::duration<double>(tuning_support::number_of(timeout).value().value());
  s.proxy_token = secret(proxy_token);
  s.max_retries = integer(max_retries);
  s.circuit_breaker_failures = integer(circuit_breaker_failures);
  s.circuit_breaker_cooldown = std::chrono::seconds(integer(circuit_breaker_cooldown));
  s.hosted = hosted.as_bool();
  s.database_url = secret(database_url);
  s.admin_token = secret(admin_token);
  s.postgres_tenant_role = text(postgres_tenant_role);
  s.encryption_key = secret(encryption_key);
  // validate() examines this URL only in hosted mode, and the two OIDC URLs only when an issuer is
  // set, so otherwise their parts may be empty.
  s.public_url = url(public_url);
  s.oidc_issuer = url(oidc_issuer);
  s.oidc_jwks_url = url(oidc_jwks_url);
  s.oidc_audience = text(oidc_audience);
  s.oidc_tenant_claim = text(oidc_tenant_claim);
  s.tls_ca_file = text(tls_ca_file);
  s.stripe_webhook_secret = secret(stripe_webhook_secret);
  s.stripe_api_key = secret(stripe_api_key);
  s.payment_api_base = url(payment_api_base);
  s.plans = plans.as_object();
  s.prices = prices.as_object();
  s.price_catalog_version = text(price_catalog_version);
  s.cache_bytes = integer(cache_bytes);
  s.cache_ttl = std::chrono::seconds(integer(cache_ttl));
  s.retention_days = std::chrono::days(integer(retention_days));
  s.mcp_enabled = mcp_enabled.as_bool();
  s.mcp_upstreams = mcp_upstreams.as_array();
  s.provider_mounts = provider_mounts.as_object();
  s.durable_state_enabled = durable_state_enabled.as_bool();
  s.optimizer_budget_ms = std::chrono::milliseconds(integer(optimizer_budget_ms));
  s.optimizer_warmup_ms = std::chrono::milliseconds(integer(optimizer_warmup_ms));
  s.optimizer_workers = integer(optimizer_workers);
  s.optimizer_memory_mb = integer(optimizer_memory_mb);
  // An empty object means no bundle, and s.passage_model keeps its default. A non-empty one has
  // passed the check for the four names, so the at() calls find their keys.
  if (passage_model.size() > 0) {
    const core::JsonObject& bundle = passage_model.as_object();
    s.passage_model = Settings::PassageModel{text(bundle.at("model_path")), text(bundle.at("public_key_path")),
                                             text(bundle.at("manifest_path")), text(bundle.at("signature_path"))};
  }
  s.native_library = text(native_library);
  s.native_library_sha256 = text(native_library_sha256);
  s.optimizer_max_text_bytes = integer(optimizer_max_text_bytes);
  s.auto_migrate = auto_migrate.as_bool();
  for (const Json& host : allowed_hosts.as_array()) s.allowed_hosts.push_back(host.as_string());
  return s;
}

}  // namespace brindlecoast::service::config
