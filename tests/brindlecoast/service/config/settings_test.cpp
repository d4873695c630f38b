/*
 * Checks how a Config turns into the typed Settings record and how the secret fields print. Tests
 * parse a JSON object with either reader, build a Config from it and read the result of
 * settings(), or start from a default Config. Refusal is checked through the message of the
 * failure raised on the way, so settings() cannot hand out values that break the limits tested
 * here.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/config.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::config {
namespace {

using namespace std::chrono_literals;

// Runs the whole path from JSON text to Settings. A failure in any step leaves through the caller,
// which the refusal test relies on.
Settings settings_of(const std::string& members, bool strict = false) {
  const core::Json parsed = strict ? core::strict_loads(members) : core::loads(members);
  return Config::from_object(parsed.as_object()).settings();
}

TEST(ConfigSettings, DefaultsInTheirTypes) {
  const Settings s = Config().settings();
  EXPECT_EQ(s.openai_url.text, "https://api.openai.com");
  EXPECT_EQ(s.openai_url.parts.hostname, "api.openai.com");
  EXPECT_EQ(s.public_url.parts.scheme, "http");
  EXPECT_EQ(s.timeout, 120s);
  EXPECT_EQ(s.circuit_breaker_cooldown, 10s);
  EXPECT_EQ(s.cache_ttl, 3600s);
  // Compared as a duration of days, so a plain count in another unit would not pass.
  EXPECT_EQ(s.retention_days, std::chrono::days(90));
  EXPECT_EQ(s.optimizer_budget_ms, 100ms);
  EXPECT_EQ(s.optimizer_warmup_ms, 2000ms);
  EXPECT_EQ(s.max_body_bytes, 16000000);
  EXPECT_EQ(s.tenant_session_max_bytes, 256000000);
  EXPECT_TRUE(s.optimize);
  EXPECT_FALSE(s.hosted);
  EXPECT_TRUE(s.admin_token.empty());
  EXPECT_EQ(s.database_url.reveal(), "sqlite:///:memory:");
  EXPECT_FALSE(s.passage_model);
  EXPECT_TRUE(s.native_library.empty());
  EXPECT_EQ(s.allowed_hosts, (std::vector<std::string>{"localhost", "127.0.0.1", "testserver"}));
}

TEST(ConfigSettings, GivenValuesWhicheverReaderParsedThem) {
  // The strict reader keeps exact lexemes; the typed form reads them alike.
  const std::string members =
      R"({"timeout": 2.5, "cache_bytes": 9007199254740993, "optimizer_budget_ms": 250, "retention_days": 7,
          "passage_model": {"model_path": "m", "public_key_path": "k", "manifest_path": "f", "signature_path": "s"},
          "native_library": "/opt/accel.so", "native_library_sha256": "ab", "allowed_hosts": ["api.example"]})";
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    const Settings s = settings_of(members, strict);
    EXPECT_EQ(s.timeout, std::chrono::duration<double>(2.5));
    // This is 2^53 + 1, which a double cannot hold: a detour through floating point would give
    // 9007199254740992 and fail here.
    EXPECT_EQ(s.cache_bytes, 9007199254740993);
    EXPECT_EQ(s.optimizer_budget_ms, 250ms);
    EXPECT_EQ(s.retention_days, std::chrono::days(7));
    // Stops the test before the optional is dereferenced on the next line.
    ASSERT_TRUE(s.passage_model);
    EXPECT_EQ(s.passage_model->signature_path, "s");
    EXPECT_EQ(s.native_library, "/opt/accel.so");
    EXPECT_EQ(s.native_library_sha256, "ab");
    EXPECT_EQ(s.allowed_hosts, std::vector<std::string>{"api.example"});
  }
}

TEST(ConfigSettings, RefusesWhatValidationRefuses) {
  EXPECT_EQ(test_support::failure_message([] { settings_of(R"({"timeout": 0})"); }), "Invalid resource/retry limits");
  EXPECT_EQ(test_support::failure_message([] { settings_of(R"({"optimize": "true"})"); }), "Invalid optimize");
}

TEST(ConfigSettings, SecretsNeverShowTheirValue) {
  const std::string token(40, 'k');
  const Settings s = settings_of(R"({"admin_token": ")" + token + R"(", "stripe_api_key": "sk_live_x"})");
  std::ostringstream streamed;
  streamed << s.admin_token << ' ' << s.stripe_api_key;
  EXPECT_EQ(streamed.str(), "[secret] [secret]");
  // The width applies to the mask: "[secret]" has 8 characters, so {:>10} adds two spaces after
  // the literal one, three in total.
  EXPECT_EQ(fmt::format("{} {:>10}", s.admin_token, s.stripe_api_key), "[secret]   [secret]");
  EXPECT_EQ(::testing::PrintToString(s.admin_token), "[secret]");
  EXPECT_EQ(s.admin_token.reveal(), token);
  EXPECT_TRUE(s.admin_token.matches(token));
  // The near misses are one character too long, equal in length with a different last character,
  // and empty.
  EXPECT_FALSE(s.admin_token.matches(token + "k"));
  EXPECT_FALSE(s.admin_token.matches(std::string(39, 'k') + "j"));
  EXPECT_FALSE(s.admin_token.matches(""));
}

}  // namespace
}  // namespace brindlecoast::service::config
