/*
 * Checks which configuration records validate() accepts and the exact message it raises for the
 * others. Cases are JSON texts that outcome() parses, builds into a Config and validates, giving
 * back either a message or "ok"; hosted() supplies a passing hosted record to vary. The rule table
 * covers limits from both sides, and a second table covers the order in which rules speak. The
 * remaining tests check that validation returns the same record, leaves its contents alone and
 * keeps secrets out of its messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/config.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::config {
namespace {

using core::Json;

// The message that validating the record built from `members` raises, or
// "ok".
std::string outcome(const std::string& members) {
  // Parsing and building run inside the callback too, so a failure raised by loads or from_object
  // is compared against the expected message in the same way as one from validate.
  return test_support::failure_message([&] { Config::from_object(core::loads(members).as_object()).validate(); });
}

std::string repeat(std::size_t n, char c) { return std::string(n, c); }

std::string repeat_text(std::size_t n, const std::string& piece) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A hosted record that passes every rule; cases add or replace members.
std::string hosted(const std::string& extra = "") {
  // The extra members come after the defaults, so a name that occurs twice must take its later
  // value when read. For example, an extra "admin_token" of 31 characters overrides the 32 written
  // here, and the case expects the refusal. The default token is exactly at the minimum length. An
  // empty extra adds no comma, which keeps the text valid JSON.
  return R"({"hosted": true, "admin_token": ")" + repeat(32, 't') +
         R"(", "database_url": "postgresql://db/pelmora", "public_url": "https://pelmora.example")" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// The four members are written without their braces, so a case can wrap them as they are or append
// a fifth, which must be refused.
const std::string kBundle =
    R"("model_path": "m", "public_key_path": "k", "manifest_path": "f", "signature_path": "s")";

// One row of a table: the JSON text of a record and what outcome() must return for it.
struct Case {
  std::string members;
  // Compared in full, so a reworded message breaks the rows that name it.
  std::string message;
};

TEST(ConfigValidate, DefaultsPassAndTheRecordComesBack) {
  Config config;
  // Comparing addresses shows that validate() returns the record itself and not a copy, which is
  // what lets calls be chained on it. The same is checked through a const reference below.
  EXPECT_EQ(&config.validate(), &config);
  const Config& constant = config;
  EXPECT_EQ(&constant.validate(), &config);
  // Guards the other hosted cases: if the base record did not pass, a refusal in them could come
  // from the base and not from the member they vary.
  EXPECT_EQ(outcome(hosted()), "ok");
}

// Rows are grouped under the rule numbers, and a limit is usually shown by a value on it and one
// past it: 4096 characters pass for a model path and 4097 do not, a cooldown of 300 passes and 301
// does not, 5000 ms of optimizer budget pass and 5001 do not. When a limit moves, both rows of its
// pair have to move with it.
TEST(ConfigValidate, RulesAndTheirMessages) {
  // Kinds are as strict as ranges. A boolean is no number, so true is refused for a timeout or a
  // failure count, and integer fields refuse a float even when it is whole, as with 10.0, 2.0 and
  // 1e6. The timeout is the exception that takes fractions such as 0.5, though not NaN or
  // Infinity. Some rows depend on two fields: zero workers pass outside hosted mode, or in hosted
  // mode with optimize off, but not in hosted mode with the default optimize.
  const Case cases[] = {
      // 1. passage model bundle
      {R"({"passage_model": {}})", "ok"},
      {"{" + std::string(R"("passage_model": {)") + kBundle + "}}", "ok"},
      {R"({"passage_model": {"model_path": "m", "public_key_path": "k", "manifest_path": "f"}})",
       "Invalid passage model bundle"},
      {"{" + std::string(R"("passage_model": {)") + kBundle + R"(, "extra": "x"}})", "Invalid passage model bundle"},
      {R"({"passage_model": {"model_path": "", "public_key_path": "k", "manifest_path": "f", "signature_path": "s"}})",
       "Invalid passage model bundle"},
      {R"({"passage_model": {"model_path": 1, "public_key_path": "k", "manifest_path": "f", "signature_path": "s"}})",
       "Invalid passage model bundle"},
      {R"({"passage_model": {"model_path": ")" + repeat(4096, 'p') +
           R"(", "public_key_path": "k", "manifest_path": "f", "signature_path": "s"}})",
       "ok"},
      {R"({"passage_model": {"model_path": ")" + repeat(4097, 'p') +
           R"(", "public_key_path": "k", "manifest_path": "f", "signature_path": "s"}})",
       "Invalid passage model bundle"},
      {R"({"passage_model": []})", "Invalid passage model bundle"},
      // 2. native library and checksum
      {R"({"native_library_sha256": "ab"})", "Native library requires an explicit checksum"},
      {R"({"native_library": "/lib/x.so"})", "Native library requires an explicit checksum"},
      {R"({"native_library": "/lib/x.so", "native_library_sha256": "ab"})", "ok"},
      // 3. circuit breaker
      {R"({"circuit_breaker_failures": 100, "circuit_breaker_cooldown": 300})", "ok"},
      {R"({"circuit_breaker_failures": 0, "circuit_breaker_cooldown": 1})", "ok"},
      {R"({"circuit_breaker_failures": 101})", "Invalid circuit breaker limits"},
      {R"({"circuit_breaker_failures": -1})", "Invalid circuit breaker limits"},
      {R"({"circuit_breaker_cooldown": 0})", "Invalid circuit breaker limits"},
      {R"({"circuit_breaker_cooldown": 301})", "Invalid circuit breaker limits"},
      {R"({"circuit_breaker_failures": true})", "Invalid circuit breaker limits"},
      {R"({"circuit_breaker_cooldown": true})", "Invalid circuit breaker limits"},
      {R"({"circuit_breaker_cooldown": 10.0})", "Invalid circuit breaker limits"},
      // 4. tenant role
      {R"({"postgres_tenant_role": "pelmora_rw", "database_url": "postgresql+psycopg://db/x"})", "ok"},
      {R"({"postgres_tenant_role": "pelmora_rw", "database_url": "postgres://db/x"})",
       "Tenant RLS role requires PostgreSQL"},
      {R"({"postgres_tenant_role": "pelmora_rw"})", "Tenant RLS role requires PostgreSQL"},
      {R"({"postgres_tenant_role": "Pelmora_rw", "database_url": "postgresql://db/x"})",
       "Tenant role must be a dedicated pelmora_* SQL identifier"},
      // 5, 6. neighbour checks pass their messages through
      {R"({"mcp_upstreams": {}})", "Invalid MCP upstream list"},
      {R"({"provider_mounts": []})", "Invalid provider mounts"},
      // 7. upstream URLs
      {R"({"openai_url": "https://user@api.example"})", "Invalid openai_url"},
      {R"({"anthropic_url": "https://u:p@api.example"})", "Invalid anthropic_url"},
      {R"({"codex_url": "https://api.example/x?q=1"})", "Invalid codex_url"},
      {R"({"gemini_url": "https://api.example/#top"})", "Invalid gemini_url"},
      {R"({"openai_url": "ftp://api.example"})", "Invalid openai_url"},
      {R"({"openai_url": "https:///v1"})", "Invalid openai_url"},
      {R"({"openai_url": "api.example"})", "Invalid openai_url"},
      {R"({"openai_url": 5})", "Invalid openai_url"},
      {R"({"openai_url": "https://[::1/"})", "Invalid openai_url"},
      {R"({"openai_url": "HTTPS://API.example:8443/v1"})", "ok"},
      {R"({"openai_url": "https://api.example/v1?"})", "ok"},
      {R"({"openai_url": "http://10.0.0.1:8080"})", "ok"},
      {hosted(R"("openai_url": "http://localhost:8080/v1")"), "ok"},
      {hosted(R"("openai_url": "http://127.0.0.1")"), "ok"},
      {hosted(R"("openai_url": "http://[::1]:8080")"), "Hosted upstreams must use HTTPS"},
      {hosted(R"("anthropic_url": "http://api.example")"), "Hosted upstreams must use HTTPS"},
      // One URL is checked completely before the next.
      {hosted(R"("openai_url": "http://api.example", "gemini_url": "nonsense")"), "Hosted upstreams must use HTTPS"},
      {hosted(R"("openai_url": "nonsense", "gemini_url": "http://api.example")"), "Invalid openai_url"},
      // 8. resources and retries
      {R"({"timeout": 0})", "Invalid resource/retry limits"},
      {R"({"timeout": -1})", "Invalid resource/retry limits"},
      {R"({"timeout": 0.5})", "ok"},
      {R"({"timeout": "10"})", "Invalid resource/retry limits"},
      {R"({"timeout": true})", "Invalid resource/retry limits"},
      {R"({"timeout": NaN})", "Invalid resource/retry limits"},
      {R"({"timeout": Infinity})", "Invalid resource/retry limits"},
      {R"({"max_retries": 3})", "ok"},
      {R"({"max_retries": 4})", "Invalid resource/retry limits"},
      {R"({"max_inflight": 0})", "Invalid resource/retry limits"},
      {R"({"max_inflight": 2.0})", "Invalid resource/retry limits"},
      {R"({"max_body_bytes": 0})", "Invalid resource/retry limits"},
      // 9. retention and caches
      {R"({"cache_bytes": 0})", "ok"},
      {R"({"cache_bytes": -1})", "Invalid retention/cache policy"},
      {R"({"cache_ttl": 0})", "Invalid retention/cache policy"},
      {R"({"retention_days": 0})", "Invalid retention/cache policy"},
      // 10, 11. session limits
      {R"({"session_max_bytes": 128000000, "tenant_session_max_bytes": 128000000})", "ok"},
      {R"({"session_max_bytes": 128000001})", "Invalid session_max_bytes"},
      {R"({"session_max_bytes": 1e6})", "Invalid session_max_bytes"},
      {R"({"session_max_bytes": 0})", "Invalid session_max_bytes"},
      {R"({"session_max_bytes": true})", "Invalid session_max_bytes"},
      {R"({"tenant_session_max_bytes": 2000000001})", "Invalid tenant_session_max_bytes"},
      {R"({"session_max_count": 100000})", "ok"},
      {R"({"session_max_count": 100001})", "Invalid session_max_count"},
      {R"({"session_max_bytes": 1000, "tenant_session_max_bytes": 999})",
       "Tenant session limit must cover one session"},
      // 12, 13. durable state
      {R"({"durable_state_enabled": 1})", "Invalid durable state flag"},
      {R"({"durable_state_enabled": true})", "Durable state requires an encryption key"},
      {R"({"durable_state_enabled": true, "encryption_key": "k"})", "ok"},
      // 14 - 19. optimizer
      {R"({"optimizer_memory_mb": 255})", "Invalid optimizer memory budget"},
      {R"({"optimizer_memory_mb": 8192})", "ok"},
      {R"({"optimizer_memory_mb": 8193})", "Invalid optimizer memory budget"},
      {R"({"optimizer_workers": 9})", "Invalid optimizer worker count"},
      {R"({"optimizer_workers": -1})", "Invalid optimizer worker count"},
      {R"({"optimizer_workers": 0})", "ok"},
      {hosted(R"("optimizer_workers": 0)"), "Hosted optimization requires isolated workers"},
      {hosted(R"("optimizer_workers": 0, "optimize": false)"), "ok"},
      {R"({"optimizer_budget_ms": 0})", "Invalid optimizer budget"},
      {R"({"optimizer_budget_ms": 5000})", "ok"},
      {R"({"optimizer_budget_ms": 5001})", "Invalid optimizer budget"},
      {R"({"optimizer_warmup_ms": 0})", "ok"},
      {R"({"optimizer_warmup_ms": 10001})", "Invalid optimizer warm-up limit"},
      {R"({"optimizer_max_text_bytes": 1023})", "Invalid optimizer size limit"},
      {R"({"optimizer_max_text_bytes": 1000000})", "ok"},
      // 20 - 22. hosted mode
      {hosted(R"("admin_token": ")" + repeat(31, 't') + "\""),
       "Hosted mode requires durable storage and a 32+ character admin token"},
      {hosted(R"("admin_token": ")" + repeat(16, 't') + repeat(16, 'e') + "\""), "ok"},
      // Code points, not bytes: 31 two-byte characters are still too short.
      {hosted(R"("admin_token": ")" + repeat_text(31, "\u00e9") + "\""),
       "Hosted mode requires durable storage and a 32+ character admin token"},
      {hosted(R"("database_url": "sqlite:///:memory:")"),
       "Hosted mode requires durable storage and a 32+ character admin token"},
      {hosted(R"("database_url": "sqlite:////var/lib/pelmora/service.sqlite")"), "ok"},
      {hosted(R"("public_url": "http://pelmora.example")"), "Hosted public_url must use HTTPS behind a TLS ingress"},
      {hosted(R"("public_url": "HTTPS://pelmora.example?x#y")"), "ok"},
      {hosted(R"("allowed_hosts": [])"), "Hosted mode requires an explicit allowed_hosts list"},
      {hosted(R"("allowed_hosts": ["pelmora.example", "*"])"), "Hosted mode requires an explicit allowed_hosts list"},
      {R"({"allowed_hosts": ["*"]})", "ok"},
      // 23. OIDC
      {R"({"oidc_issuer": "https://id.example", "oidc_jwks_url": "https://id.example/jwks", "oidc_audience": "a"})",
       "ok"},
      {R"({"oidc_issuer": "https://id.example", "oidc_audience": "a"})",
       "OIDC requires HTTPS issuer/JWKS and an explicit audience"},
      {R"({"oidc_issuer": "https://id.example", "oidc_jwks_url": "https://id.example/jwks"})",
       "OIDC requires HTTPS issuer/JWKS and an explicit audience"},
      {R"({"oidc_issuer": "http://id.example", "oidc_jwks_url": "https://id.example/jwks", "oidc_audience": "a"})",
       "OIDC requires HTTPS issuer/JWKS and an explicit audience"},
      {R"({"oidc_jwks_url": "not a url", "oidc_audience": ""})", "ok"},
      // The payment provider's origin
      {R"({"payment_api_base": "https://127.0.0.1:8443"})", "ok"},
      {R"({"payment_api_base": "https://api.payments.test/"})", "ok"},
      {R"({"payment_api_base": "http://127.0.0.1:8443"})", "Invalid payment_api_base"},
      {R"({"payment_api_base": "https://api.payments.test/v1"})", "Invalid payment_api_base"},
      {R"({"payment_api_base": "https://user@api.payments.test"})", "Invalid payment_api_base"},
      {R"({"payment_api_base": "https://api.payments.test?x=1"})", "Invalid payment_api_base"},
      {R"({"payment_api_base": "https://"})", "Invalid payment_api_base"},
      {R"({"payment_api_base": ""})", "Invalid payment_api_base"},
      {R"({"payment_api_base": 443})", "Invalid payment_api_base"},
      // Fields that no rule types are checked for their kind first.
      {R"({"hosted": "true"})", "Invalid hosted"},
      {R"({"optimize": 1})", "Invalid optimize"},
      {R"({"proxy_token": null})", "Invalid proxy_token"},
      {R"({"plans": []})", "Invalid plans"},
      {R"({"allowed_hosts": ["localhost", 1]})", "Invalid allowed_hosts"},
  };
  // EXPECT lets the loop go on after a mismatch, and the record's text is printed because the rows
  // have no names.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.members), c.message) << c.members;
}

// These records break more than one rule, and the message must come from the rule that is checked
// first, whatever the order of the members in the text. In the first row the durable state flag is
// written before the passage model, yet the passage model is reported. Reordering the checks
// inside validate() therefore changes what callers see, even if the same records are refused.
TEST(ConfigValidate, FirstBrokenRuleWins) {
  const Case cases[] = {
      {R"({"durable_state_enabled": 1, "passage_model": []})", "Invalid passage model bundle"},
      {R"({"circuit_breaker_failures": 500, "native_library": "x"})", "Native library requires an explicit checksum"},
      {R"({"mcp_upstreams": 1, "provider_mounts": 1})", "Invalid MCP upstream list"},
      {R"({"provider_mounts": 1, "openai_url": "x"})", "Invalid provider mounts"},
      {R"({"timeout": 0, "cache_ttl": 0, "session_max_bytes": 0})", "Invalid resource/retry limits"},
      {R"({"session_max_count": 0, "session_max_bytes": 0})", "Invalid session_max_bytes"},
      {R"({"optimizer_budget_ms": 0, "optimizer_workers": 99})", "Invalid optimizer worker count"},
      {hosted(R"("allowed_hosts": [], "public_url": "http://x", "oidc_issuer": "http://id")"),
       "Hosted public_url must use HTTPS behind a TLS ingress"},
  };
  // Only one message comes back for a record, so the later faults stay unreported until the first
  // is corrected.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.members), c.message) << c.members;
}

TEST(ConfigValidate, LeavesTheRecordUnchanged) {
  // The record mixes a fractional number with an empty list, two values that a normalising pass
  // could easily rewrite, for example by rounding 2.5 or dropping the empty member.
  Config config = Config::from_object(core::loads(R"({"timeout": 2.5, "mcp_upstreams": []})").as_object());
  // The snapshot is taken before the first call, as a later one would already contain any change.
  const Json before(config.to_object());
  // Validating twice also shows that a first pass leaves nothing behind that makes the second one
  // fail.
  config.validate();
  config.validate();
  EXPECT_TRUE(Json(config.to_object()).identical(before));
}

TEST(ConfigValidate, SecretsStayOutOfMessages) {
  Config config;
  // The fields are set directly, without JSON, so validate() is the only step that can raise here.
  config.hosted = true;
  // At 24 characters this is under the 32 that hosted mode asks for, which brings about the
  // refusal. It and the database password both contain the word "secret", so a single search of
  // the message covers the two.
  config.admin_token = "short-secret-admin-token";
  config.database_url = "postgresql://user:db-secret@db/x";
  try {
    config.validate();
    // Without this line, a validate() that accepted the record would let the test pass with no
    // message ever examined.
    FAIL() << "expected a refusal";
  } catch (const core::InvalidValue& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace brindlecoast::service::config
