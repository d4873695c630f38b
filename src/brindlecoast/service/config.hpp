#pragma once
// Validated deployment configuration; secrets come from the environment.
// Also the tenant policy's JSON form with its defaults, and the check that
// completes a tenant's policy (the fields themselves: policy_fields.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/secret.hpp"
#include "brindlecoast/core/url.hpp"
#include "brindlecoast/service/config/policy_fields.hpp"

namespace brindlecoast::service::config {

struct Settings;

// A configuration file is read only this far: its largest parts (plans,
// prices, upstream lists) stay far below it, and a device or FIFO named as
// the file is refused instead of read forever.
inline constexpr std::size_t MAX_CONFIG_FILE_BYTES = 16u << 20;

// The deployment configuration of the optimizing proxy and the hosted
// service. Every field holds the JSON value it was given, unconverted, so
// that validate() can judge exactly what the file (or a command-line
// override) said; after validate() each field holds its documented kind
// (booleans, texts, integers in int64, `timeout` a finite number, objects and
// arrays). Any field may be set by name at construction (`Config{.hosted =
// true}`); the rest keep their defaults. Object and array defaults belong to
// each record alone.
struct Config {
  core::Json openai_url = "https://api.openai.com";
  core::Json anthropic_url = "https://api.anthropic.com";
  core::Json codex_url = "https://chatgpt.com/backend-api/codex";
  core::Json gemini_url = "https://generativelanguage.googleapis.com";
  core::Json optimize = true;
  core::Json max_body_bytes = 16000000;
  core::Json session_max_bytes = 32000000;
  core::Json tenant_session_max_bytes = 256000000;
  core::Json session_max_count = 1000;
  core::Json max_inflight = 32;
  core::Json timeout = 120;                // seconds; a fraction is allowed
  core::Json proxy_token = "";             // secret
  core::Json max_retries = 0;
  core::Json circuit_breaker_failures = 0;
  core::Json circuit_breaker_cooldown = 10;  // seconds
  core::Json hosted = false;
  core::Json database_url = "sqlite:///:memory:";  // secret
  core::Json admin_token = "";                     // secret
  core::Json postgres_tenant_role = "";
  core::Json encryption_key = "";  // secret
  core::Json public_url = "http://localhost:8825";
  core::Json oidc_issuer = "";
  core::Json oidc_jwks_url = "";
  core::Json oidc_audience = "";
  core::Json oidc_tenant_claim = "tenant_id";
  core::Json tls_ca_file = "";  // empty: the system's certificate bundle
  core::Json stripe_webhook_secret = "";  // secret
  core::Json stripe_api_key = "";         // secret
  // The payment provider's REST API origin (https, no path).
  core::Json payment_api_base = "https://api.stripe.com";
  core::Json plans = core::JsonObject();
  core::Json prices = core::JsonObject();
  core::Json price_catalog_version = "";
  core::Json cache_bytes = 32000000;
  core::Json cache_ttl = 3600;     // seconds
  core::Json retention_days = 90;  // days
  core::Json mcp_enabled = false;
  core::Json mcp_upstreams = core::JsonArray();
  core::Json provider_mounts = core::JsonObject();
  core::Json durable_state_enabled = false;
  core::Json optimizer_budget_ms = 100;
  core::Json optimizer_warmup_ms = 2000;
  core::Json optimizer_workers = 1;
  core::Json optimizer_memory_mb = 1024;
  core::Json passage_model = core::JsonObject();
  core::Json native_library = "";
  core::Json native_library_sha256 = "";
  core::Json optimizer_max_text_bytes = 262144;
  core::Json auto_migrate = false;
  core::Json allowed_hosts = core::Json::array({"localhost", "127.0.0.1", "testserver"});

  // The fields in declaration order, by name.
  struct Field {
    std::string_view name;
    core::Json Config::*member;
  };
  static std::span<const Field> fields() noexcept;

  // The six fields the environment can supply, in overlay order.
  static std::span<const std::string_view> secret_fields() noexcept;

  // Reads the JSON object in `filename` (nothing is read when it is empty),
  // refuses unknown members ("Unknown configuration fields: " and the sorted
  // names joined by ","), lays the secrets and session limits of the
  // environment over it, builds the record and validates it. A missing or
  // unreadable file raises IoFailure; a file that is not JSON, not UTF-8 or
  // not an object raises InvalidValue.
  static Config load(std::string_view filename = {});

  // Builds a record from a configuration object: each member goes to the
  // field of its name unconverted. Unknown members are refused as by load().
  // Nothing is validated.
  static Config from_object(const core::JsonObject& members);

  // Checks every rule in order and returns this record; the first broken rule
  // raises InvalidValue with its message (the checks of the tenant role, the
  // MCP upstreams and the provider mounts raise their own). Changes nothing.
  const Config& validate() const;
  Config& validate();

  // Validates, then gives the record in typed form: what the store, the
  // engine and the proxy read. Throws what validate() throws.
  Settings settings() const;

  // The record as one JSON object, fields in declaration order. Holds the
  // secrets: never log or show it.
  core::JsonObject to_object() const;
};

// A URL as configured, with its parts. A text that cannot be taken apart
// (allowed only where no rule reads its parts) has empty parts.
struct Url {
  std::string text;
  core::url::SplitUrl parts;
};

// The typed form of a validated Config, field for field under the same
// names. Secrets are core::Secret (they never print); durations carry their
// unit; a text that may be empty stays a text (empty meaning "not set").
struct Settings {
  Url openai_url;
  Url anthropic_url;
  Url codex_url;
  Url gemini_url;
  bool optimize = true;
  std::int64_t max_body_bytes = 0;
  std::int64_t session_max_bytes = 0;
  std::int64_t tenant_session_max_bytes = 0;
  std::int64_t session_max_count = 0;
  std::int64_t max_inflight = 0;
  std::chrono::duration<double> timeout{};  // finite, above zero
  core::Secret proxy_token;
  std::int64_t max_retries = 0;
  std::int64_t circuit_breaker_failures = 0;
  std::chrono::seconds circuit_breaker_cooldown{};
  bool hosted = false;
  core::Secret database_url;  // may carry a password
  core::Secret admin_token;
  std::string postgres_tenant_role;
  core::Secret encryption_key;
  Url public_url;
  Url oidc_issuer;  // text empty: no OIDC
  Url oidc_jwks_url;
  std::string oidc_audience;
  std::string oidc_tenant_claim;
  // The certificate authorities (a PEM file) that the application's outgoing
  // TLS peers must chain to; empty: the system's bundle.
  std::string tls_ca_file;
  core::Secret stripe_webhook_secret;
  core::Secret stripe_api_key;
  Url payment_api_base;
  core::JsonObject plans;
  core::JsonObject prices;
  std::string price_catalog_version;
  std::int64_t cache_bytes = 0;
  std::chrono::seconds cache_ttl{};
  std::chrono::days retention_days{};
  bool mcp_enabled = false;
  core::JsonArray mcp_upstreams;
  core::JsonObject provider_mounts;
  bool durable_state_enabled = false;
  std::chrono::milliseconds optimizer_budget_ms{};
  std::chrono::milliseconds optimizer_warmup_ms{};
  std::int64_t optimizer_workers = 0;
  std::int64_t optimizer_memory_mb = 0;
  // Empty, or the four paths of the bundle.
  struct PassageModel {
    std::string model_path;
    std::string public_key_path;
    std::string manifest_path;
    std::string signature_path;
  };
  std::optional<PassageModel> passage_model;
  std::string native_library;  // empty: no accelerator; else the SHA-256 is set too
  std::string native_library_sha256;
  std::int64_t optimizer_max_text_bytes = 0;
  bool auto_migrate = false;
  std::vector<std::string> allowed_hosts;
};

// DEFAULT_POLICY: the 38 keys of a tenant policy in their fixed order, with
// their defaults: to_json(Policy()).
const core::JsonObject& default_policy();

// Completes a tenant policy with the defaults and checks it; returns the new
// completed object (the 38 keys in the order of default_policy()):
// to_json(parse_policy(value)), the form the store writes. An empty value
// (absent, null, false, zero, "", [], {}) gives the defaults. Throws
// InvalidValue with the message of the first check that fails, including the
// tuning and pattern validators' messages. Leaves `value` unchanged.
core::JsonObject policy(const core::Json& value = core::Json());

}  // namespace brindlecoast::service::config
