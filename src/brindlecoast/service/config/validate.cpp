/*
 * Checks a Config against the service's rules and throws InvalidValue through fail() at the first
 * one broken. check_kinds runs first, so that later rules can call as_bool() or as_string() on the
 * fields it covers. The numbered rules then run in order, and some dereference an integer that an
 * earlier rule has already proved present, so moving a rule can break another. The last groups
 * apply to hosted mode, to OIDC when an issuer is set, and to the payment URL in either mode.
 */
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/core/url.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/mcp_gateway/servers.hpp"
#include "brindlecoast/service/providers.hpp"
#include "brindlecoast/service/rls.hpp"
#include "brindlecoast/service/tuning/support.hpp"

namespace brindlecoast::service::config {

using core::InvalidValue;
using core::Json;
namespace support = tuning_support;

namespace {

[[noreturn]] void fail(const std::string& message) { throw InvalidValue(message); }

// Both bounds are inclusive. A value for which integer_of gives nothing yields false, so one call
// checks kind and range together.
bool int_between(const Json& value, std::int64_t low, std::int64_t high) {
  const auto n = support::integer_of(value);
  return n && low <= *n && *n <= high;
}

bool int_at_least(const Json& value, std::int64_t low) {
  const auto n = support::integer_of(value);
  return n && low <= *n;
}

// Non-empty text; every other value counts as empty.
bool is_set(const Json& value) { return value.is_string() && !value.as_string().empty(); }

// The scheme of a URL text, or nothing when it cannot be taken apart.
std::optional<std::string> scheme_of(const Json& value) {
  try {
    return core::url::split(value.as_string()).scheme;
  } catch (const InvalidValue&) {
    return std::nullopt;
  }
}

// The fields that no rule below types are checked for their kind first, so
// that the rules (and every reader after validation) can rely on it: a flag
// written as "true", or a port-style number in a text field, is refused with
// the field's name instead of being read as something it is not.
void check_kinds(const Config& c) {
  // The names are repeated as strings because they end up in the error message.
  // durable_state_enabled is absent here; rule 12 checks its kind.
  const std::pair<std::string_view, const Json*> flags[] = {
      {"optimize", &c.optimize}, {"hosted", &c.hosted}, {"mcp_enabled", &c.mcp_enabled},
      {"auto_migrate", &c.auto_migrate}};
  for (const auto& [name, value] : flags) {
    if (!value->is_bool()) fail("Invalid " + std::string(name));
  }
  const std::pair<std::string_view, const Json*> texts[] = {
      {"proxy_token", &c.proxy_token},
      {"database_url", &c.database_url},
      {"admin_token", &c.admin_token},
      {"postgres_tenant_role", &c.postgres_tenant_role},
      {"encryption_key", &c.encryption_key},
      {"public_url", &c.public_url},
      {"oidc_issuer", &c.oidc_issuer},
      {"oidc_jwks_url", &c.oidc_jwks_url},
      {"oidc_audience", &c.oidc_audience},
      {"oidc_tenant_claim", &c.oidc_tenant_claim},
      {"tls_ca_file", &c.tls_ca_file},
      {"stripe_webhook_secret", &c.stripe_webhook_secret},
      {"stripe_api_key", &c.stripe_api_key},
      {"payment_api_base", &c.payment_api_base},
      {"price_catalog_version", &c.price_catalog_version},
      {"native_library", &c.native_library},
      {"native_library_sha256", &c.native_library_sha256},
  };
  for (const auto& [name, value] : texts) {
    if (!value->is_string()) fail("Invalid " + std::string(name));
  }
  if (!c.plans.is_object()) fail("Invalid plans");
  if (!c.prices.is_object()) fail("Invalid prices");
  bool hosts_ok = c.allowed_hosts.is_array();
  if (hosts_ok) {
    // hosts_ok is tested before as_string-style checks on each element, and one non-string entry
    // turns it false for good. An empty list passes here and is refused only in hosted mode.
    for (const Json& host : c.allowed_hosts.as_array()) hosts_ok = hosts_ok && host.is_string();
  }
  if (!hosts_ok) fail("Invalid allowed_hosts");
}

// Accepts either an empty object, meaning no bundle, or exactly the four named paths. The size
// check together with the four lookups rules out extra keys: with three right names and one
// misspelled, the size is 4 but a lookup fails.
void check_passage_model(const Json& model) {
  static constexpr std::string_view kPaths[] = {"model_path", "public_key_path", "manifest_path", "signature_path"};
  if (!model.is_object()) fail("Invalid passage model bundle");
  if (model.size() == 0) return;
  if (model.size() != std::size(kPaths)) fail("Invalid passage model bundle");
  for (std::string_view name : kPaths) {
    const Json* path = model.find(name);
    if (!path || !is_set(*path) || core::text::length(path->as_string()) > 4096) {
      fail("Invalid passage model bundle");
    }
  }
}

// Requires an http or https URL with a host and without credentials, query or fragment; a path is
// allowed. The general error names just the field, so a password in a refused URL is not echoed.
void check_upstream(std::string_view field, const Json& value, bool hosted) {
  const std::string invalid = "Invalid " + std::string(field);
  if (!value.is_string()) fail(invalid);
  core::url::SplitUrl url;
  try {
    url = core::url::split(value.as_string());
  } catch (const InvalidValue&) {
    fail(invalid);
  }
  if ((url.scheme != "http" && url.scheme != "https") || url.hostname.empty() || !url.username.empty() ||
      !url.password.empty() || !url.query.empty() || !url.fragment.empty()) {
    fail(invalid);
  }
  // Plain http remains possible in hosted mode for these two loopback spellings. With hosted true,
  // http to localhost passes, while http to another host name gets the HTTPS message.
  if (hosted && url.scheme != "https" && url.hostname != "127.0.0.1" && url.hostname != "localhost") {
    fail("Hosted upstreams must use HTTPS");
  }
}

}  // namespace

const Config& Config::validate() const {
  check_kinds(*this);
  const bool is_hosted = hosted.as_bool();

  check_passage_model(passage_model);  // 1

  // Comparing the two flags demands both or neither: a library without a checksum fails, and so
  // does a checksum without a library.
  if (is_set(native_library) != is_set(native_library_sha256)) {  // 2
    fail("Native library requires an explicit checksum");
  }

  if (!int_between(circuit_breaker_failures, 0, 100) || !int_between(circuit_breaker_cooldown, 1, 300)) {  // 3
    fail("Invalid circuit breaker limits");
  }

  // The result of role_name is dropped; the call is there for its refusal. The rfind at position 0
  // is a prefix test, so a URL starting with "postgresql+" passes and one starting with
  // "postgres:" does not.
  if (is_set(postgres_tenant_role)) {  // 4
    rls::role_name(postgres_tenant_role);
    if (database_url.as_string().rfind("postgresql", 0) != 0) fail("Tenant RLS role requires PostgreSQL");
  }

  mcp_gateway::validate_servers(mcp_upstreams, is_hosted);  // 5
  providers::validate_mounts(provider_mounts, is_hosted);   // 6

  check_upstream("openai_url", openai_url, is_hosted);  // 7
  check_upstream("anthropic_url", anthropic_url, is_hosted);
  check_upstream("codex_url", codex_url, is_hosted);
  check_upstream("gemini_url", gemini_url, is_hosted);

  // 8. A timeout must be a finite number: an infinite one cannot become a
  // deadline.
  const auto wait = support::number_of(timeout);
  // The !wait test must precede wait->value(), which needs a number to be present. Zero retries
  // are allowed, but zero inflight requests, body bytes or timeout are not.
  if (!int_at_least(max_inflight, 1) || !int_at_least(max_body_bytes, 1) || !wait ||
      !std::isfinite(wait->value()) || !(wait->value() > 0) || !int_between(max_retries, 0, 3)) {
    fail("Invalid resource/retry limits");
  }

  // Zero is valid for cache_bytes alone; the lifetime and the retention must be at least 1.
  if (!int_at_least(cache_bytes, 0) || !int_at_least(cache_ttl, 1) || !int_at_least(retention_days, 1)) {  // 9
    fail("Invalid retention/cache policy");
  }

  const std::pair<std::string_view, std::pair<const Json*, std::int64_t>> limits[] = {  // 10
      {"session_max_bytes", {&session_max_bytes, 128000000}},
      {"tenant_session_max_bytes", {&tenant_session_max_bytes, 2000000000}},
      {"session_max_count", {&session_max_count, 100000}},
  };
  // The second number in each row is the highest value allowed, and 1 is the lowest.
  for (const auto& [name, limit] : limits) {
    if (!int_between(*limit.first, 1, limit.second)) fail("Invalid " + std::string(name));
  }

  // Dereferencing is valid because rule 10 has proved both integers present. A tenant limit of
  // 40000000 with a session limit of 50000000 is refused; equal limits pass.
  if (*support::integer_of(tenant_session_max_bytes) < *support::integer_of(session_max_bytes)) {  // 11
    fail("Tenant session limit must cover one session");
  }

  if (!durable_state_enabled.is_bool()) fail("Invalid durable state flag");  // 12

  // as_bool() relies on the kind check just above, so rule 12 must stay first.
  if (durable_state_enabled.as_bool() && !is_set(encryption_key)) {  // 13
    fail("Durable state requires an encryption key");
  }

  if (!int_between(optimizer_memory_mb, 256, 8192)) fail("Invalid optimizer memory budget");  // 14
  if (!int_between(optimizer_workers, 0, 8)) fail("Invalid optimizer worker count");          // 15
  // Rule 15 permits zero workers, and this rule takes that choice away when hosted mode and
  // optimization are both on. It also relies on rule 15 for the dereference.
  if (is_hosted && optimize.as_bool() && *support::integer_of(optimizer_workers) == 0) {                   // 16
    fail("Hosted optimization requires isolated workers");
  }
  if (!int_between(optimizer_budget_ms, 1, 5000)) fail("Invalid optimizer budget");                 // 17
  if (!int_between(optimizer_warmup_ms, 0, 10000)) fail("Invalid optimizer warm-up limit");         // 18
  if (!int_between(optimizer_max_text_bytes, 1024, 1000000)) fail("Invalid optimizer size limit");  // 19

  if (is_hosted) {
    if (core::text::length(admin_token.as_string()) < 32 || database_url.as_string() == "sqlite:///:memory:") {  // 20
      fail("Hosted mode requires durable storage and a 32+ character admin token");
    }
    // scheme_of gives nothing for a URL that cannot be split, and an empty optional differs from
    // "https", so such a URL fails too.
    if (scheme_of(public_url) != "https") fail("Hosted public_url must use HTTPS behind a TLS ingress");  // 21
    // Starts false for an empty list, and a single "*" entry turns it false even beside real host
    // names.
    bool explicit_hosts = allowed_hosts.size() > 0;  // 22
    for (const Json& host : allowed_hosts.as_array()) explicit_hosts = explicit_hosts && host.as_string() != "*";
    if (!explicit_hosts) fail("Hosted mode requires an explicit allowed_hosts list");
  }

  // Without an issuer the audience and JWKS URL go unchecked, which is why the url() reader in
  // settings() must tolerate text that does not split.
  if (is_set(oidc_issuer)) {  // 23
    if (!is_set(oidc_audience) || scheme_of(oidc_issuer) != "https" || scheme_of(oidc_jwks_url) != "https") {
      fail("OIDC requires HTTPS issuer/JWKS and an explicit audience");
    }
  }

  // The payment provider's API carries the secret key: HTTPS only, and an
  // origin alone, so that every request path is ours.
  {
    // A failed split leaves base empty, and the !base test comes first so that the other
    // conditions can dereference it. The path may be empty or "/", so a base ending in "/v1" is
    // refused. The search for '@' also covers a URL whose user part is present but empty.
    std::optional<core::url::SplitUrl> base;
    try {
      base = core::url::split(payment_api_base.as_string());
    } catch (const InvalidValue&) {
    }
    if (!base || base->scheme != "https" || base->hostname.empty() || !base->username.empty() ||
        !base->password.empty() || !(base->path.empty() || base->path == "/") || !base->query.empty() ||
        !base->fragment.empty() || payment_api_base.as_string().find('@') != std::string::npos) {
      fail("Invalid payment_api_base");
    }
  }
  return *this;
}

Config& Config::validate() {
  // The cast selects the const overload; without it this function would call itself without end.
  static_cast<const Config&>(*this).validate();
  return *this;
}

}  // namespace brindlecoast::service::config
