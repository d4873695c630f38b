/*
 * Checks how a configuration record is built from defaults, a JSON file and environment variables,
 * and when it is refused. The loading tests use a fixture that first clears the variables, then
 * set chosen ones for a limited scope and write their files to the test temp directory. Refusals
 * are compared by message, which also shows which check came first. The last tests work on the
 * record directly: separate defaults, later overrides followed by validation, and the order of the
 * secret fields.
 */
#include "brindlecoast/service/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "support/environment.hpp"

namespace brindlecoast::service::config {
namespace {

using core::Json;

using test_support::ScopedEnv;

// Clears every variable loading reads, so that the machine's environment
// cannot leak into a test.
class ConfigLoad : public ::testing::Test {
 protected:
  // Nine names under two prefixes give 18 guards. A variable that loading starts to read has to be
  // added here, or a value set on the machine could change the results.
  ConfigLoad() {
    for (const char* field : {"DATABASE_URL", "ADMIN_TOKEN", "PROXY_TOKEN", "ENCRYPTION_KEY",
                              "STRIPE_WEBHOOK_SECRET", "STRIPE_API_KEY", "SESSION_MAX_BYTES",
                              "TENANT_SESSION_MAX_BYTES", "SESSION_MAX_COUNT"}) {
      for (const char* prefix : {"PELMORA_", "MORROWGATHER_"}) {
        clean_.push_back(std::make_unique<ScopedEnv>(std::string(prefix) + field, std::nullopt));
      }
    }
  }

  // The file is named after the running test, so a second write in the same test replaces the
  // first; load one content before writing the next.
  std::string write(const std::string& content) {
    const std::string path = ::testing::TempDir() + "pelmora_config_test_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a caller can load it. Binary mode keeps the bytes as given, which the malformed-input
    // cases need.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Returns "ok" when nothing is thrown. Only InvalidValue is turned into text; an exception of an
  // unrelated type leaves the helper and fails the test.
  static std::string message_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const core::InvalidValue& e) {
      return e.what();
    }
    return "ok";
  }

 private:
  // Lives as long as the fixture, so variables a test body sets with its own guards are undone
  // before these are.
  std::vector<std::unique_ptr<ScopedEnv>> clean_;
};

// Compares through to_object, so a field left out of that object would not be noticed here.
bool same(const Config& a, const Config& b) { return Json(a.to_object()).identical(Json(b.to_object())); }

TEST_F(ConfigLoad, NoFileOrAnEmptyObjectGivesTheDefaults) {
  EXPECT_TRUE(same(Config::load(), Config()));
  EXPECT_TRUE(same(Config::load(""), Config()));
  EXPECT_TRUE(same(Config::load(write("{}")), Config()));
  // The count and the two end names pin the field table; adding a field means changing the number,
  // and the names too if it goes at either end.
  EXPECT_EQ(Config::fields().size(), 49u);
  EXPECT_EQ(Config::fields().front().name, "openai_url");
  EXPECT_EQ(Config::fields().back().name, "allowed_hosts");
}

TEST_F(ConfigLoad, FileMembersGoToTheirFieldsUnconverted) {
  const Config config = Config::load(write(R"({"timeout": 2.5, "max_retries": 1, "max_retries": 2,
      "allowed_hosts": ["svc.example"], "prices": {"m": {"input": 1}}})"));
  // Fields hold JSON values, so the reader picks the conversion: 2.5 is read as a double, the
  // retry count as an integer.
  EXPECT_EQ(config.timeout.as_double(), 2.5);
  EXPECT_EQ(config.max_retries.as_int(), 2);  // a repeated member: the last value wins
  EXPECT_EQ(config.allowed_hosts, Json::array({"svc.example"}));
  EXPECT_EQ(config.prices.at("m").at("input").as_int(), 1);
}

TEST_F(ConfigLoad, UnknownMembersAreSortedAndComeBeforeTheEnvironment) {
  // If the environment were read first, this value would give "Invalid session_max_bytes". Getting
  // the unknown-field message instead proves the order. The known member timeout is not listed.
  ScopedEnv bad_limit("PELMORA_SESSION_MAX_BYTES", "not a number");
  EXPECT_EQ(message_of([&] { Config::load(write(R"({"b": 1, "a": 2, "timeout": 3})")); }),
            "Unknown configuration fields: a,b");
  // The same check applies to an object that never came from a file.
  EXPECT_EQ(message_of([] { Config::from_object(core::loads(R"({"zeta": 1, "alpha": 1})").as_object()); }),
            "Unknown configuration fields: alpha,zeta");
}

TEST_F(ConfigLoad, SecretsComeFromTheEnvironmentWithTheLegacyFallback) {
  {
    // With both names set the current one wins; in the next block the first guard is gone, so the
    // legacy value shows.
    ScopedEnv first("PELMORA_ADMIN_TOKEN", "from-pelmora");
    ScopedEnv legacy("MORROWGATHER_ADMIN_TOKEN", "from-legacy");
    EXPECT_EQ(Config::load().admin_token.as_string(), "from-pelmora");
  }
  {
    ScopedEnv legacy("MORROWGATHER_ADMIN_TOKEN", "from-legacy");
    EXPECT_EQ(Config::load().admin_token.as_string(), "from-legacy");
  }
  {
    // Even the legacy name of a variable outranks the member in the file.
    ScopedEnv db("MORROWGATHER_DATABASE_URL", "sqlite:////tmp/x.sqlite");
    ScopedEnv stripe("PELMORA_STRIPE_API_KEY", "sk_test");
    const Config config = Config::load(write(R"({"database_url": "sqlite:///file.sqlite"})"));
    EXPECT_EQ(config.database_url.as_string(), "sqlite:////tmp/x.sqlite");
    EXPECT_EQ(config.stripe_api_key.as_string(), "sk_test");
  }
}

TEST_F(ConfigLoad, AnEmptyVariableCountsAsSet) {
  const std::string path = write(R"({"encryption_key": "k", "durable_state_enabled": true})");
  // This load succeeds with the variable unset, so the refusal below comes from the variable and
  // not from the file.
  EXPECT_EQ(Config::load(path).encryption_key.as_string(), "k");
  ScopedEnv empty("PELMORA_ENCRYPTION_KEY", "");
  EXPECT_EQ(message_of([&] { Config::load(path); }), "Durable state requires an encryption key");
}

TEST_F(ConfigLoad, SessionLimitsReadOnlyTheirOwnNames) {
  ScopedEnv legacy("MORROWGATHER_SESSION_MAX_BYTES", "64000000");
  // The legacy name is ignored for session limits: the result is the default 32000000, not
  // 64000000.
  EXPECT_EQ(Config::load().session_max_bytes.as_int(), 32000000);
  ScopedEnv count("PELMORA_SESSION_MAX_COUNT", "7");
  ScopedEnv tenant("PELMORA_TENANT_SESSION_MAX_BYTES", "40000000");
  const Config config = Config::load();
  EXPECT_EQ(config.session_max_count.as_int(), 7);
  EXPECT_EQ(config.tenant_session_max_bytes.as_int(), 40000000);
}

TEST_F(ConfigLoad, SessionLimitTexts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;  // nothing: "Invalid session_max_bytes"
  };
  // Surrounding white space, a leading sign, leading zeros and single underscores between digits
  // are accepted, so " 64_000_000 " gives 64000000. Decimal digits of other scripts count by
  // value. Refusals are of two kinds with one message: texts that do not convert, such as "1e6",
  // and numbers that convert but fail validation, such as 128000001.
  const Case cases[] = {
      {" 64_000_000 ", 64000000},
      {"+5", 5},
      {"007", 7},
      {"\t12\n", 12},
      {"\xc2\xa0" "9\xe3\x80\x80", 9},           // no-break space and ideographic space
      {"\xd9\xa3\xd9\xa4", 34},                  // Arabic-Indic digits
      {"\xf0\x9d\x9f\x8e" "1", 1},               // mathematical bold zero, then 1
      {"1e6", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"+_1", std::nullopt},
      {"+-1", std::nullopt},
      {"1 2", std::nullopt},
      {"\x1c" "5", std::nullopt},                // not white space to this conversion
      {"\xc2\xb2", std::nullopt},                // superscript two is no decimal digit
      {"0", std::nullopt},                       // converts, then validation refuses it
      {"-5", std::nullopt},
      {"128000001", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    // The guard ends with the iteration, so no text carries over to the next case.
    ScopedEnv limit("PELMORA_SESSION_MAX_BYTES", c.text);
    if (c.value) {
      EXPECT_EQ(Config::load().session_max_bytes.as_int(), *c.value) << c.text;
    } else {
      EXPECT_EQ(message_of([] { Config::load(); }), "Invalid session_max_bytes") << c.text;
    }
  }
}

TEST_F(ConfigLoad, ConversionFailureKeepsItsCause) {
  ScopedEnv limit("PELMORA_SESSION_MAX_COUNT", "1e6");
  try {
    Config::load();
    // Reached only if load did not throw; FAIL records the failure and returns from the test.
    FAIL() << "expected a refusal";
  } catch (const core::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Invalid session_max_count");
    // rethrow_if_nested throws only when the exception carries a cause, so this fails if the
    // conversion error was dropped and only the outer message kept.
    EXPECT_THROW(std::rethrow_if_nested(e), core::InvalidValue);
  }
}

TEST_F(ConfigLoad, FileFailures) {
  EXPECT_THROW(Config::load(::testing::TempDir() + "pelmora_no_such_config.json"), core::IoFailure);
  // A directory exists but cannot be read as a file, so it counts as an I/O failure and not as bad
  // content.
  EXPECT_THROW(Config::load(::testing::TempDir()), core::IoFailure);
  EXPECT_THROW(Config::load(write("{")), core::InvalidValue);
  EXPECT_THROW(Config::load(write("[]")), core::InvalidValue);
  // Content that was read but is not acceptable JSON gives InvalidValue: here a leading byte order
  // mark, then a byte that is not UTF-8, then a raw control character inside a string.
  EXPECT_THROW(Config::load(write("\xef\xbb\xbf{}")), core::InvalidValue);
  EXPECT_THROW(Config::load(write("{\"proxy_token\": \"\xff\"}")), core::InvalidValue);
  EXPECT_THROW(Config::load(write("{\"proxy_token\": \"a\x01\"}")), core::InvalidValue);
  // The record a file describes is validated before it is returned.
  EXPECT_EQ(message_of([&] { Config::load(write(R"({"max_retries": 9})")); }), "Invalid resource/retry limits");
}

TEST(ConfigRecord, DefaultsAreNotShared) {
  Config a;
  Config b;
  // The record b exists before these changes and the last Config() is made after them, so both a
  // shared container and an altered source of defaults would show.
  a.allowed_hosts.as_array().push_back(Json("extra"));
  a.plans.as_object().set("pro", Json(1));
  a.mcp_upstreams.as_array().push_back(Json::object());
  EXPECT_EQ(b.allowed_hosts, Json::array({"localhost", "127.0.0.1", "testserver"}));
  EXPECT_EQ(b.plans.size(), 0u);
  EXPECT_EQ(Config().mcp_upstreams.size(), 0u);
}

TEST(ConfigRecord, FieldsSetByNameAndOverriddenLater) {
  // Designated initializers must follow the declaration order of the fields; those not named keep
  // their defaults.
  Config config{.max_retries = 2, .hosted = false};
  EXPECT_EQ(config.max_retries.as_int(), 2);
  // A command-line entry writes its overrides straight into the record and
  // validates again.
  config.max_retries = 7;
  // Assignment checks nothing. A value out of range, here 7, stays in the record until validate is
  // called, so code that overrides fields has to call it afterwards.
  EXPECT_THROW(config.validate(), core::InvalidValue);
  config.max_retries = 3;
  config.optimize = false;
  EXPECT_NO_THROW(config.validate());
}

TEST(ConfigRecord, SecretFieldsInOverlayOrder) {
  const auto secrets = Config::secret_fields();
  const std::vector<std::string_view> expected = {"database_url",   "admin_token",           "proxy_token",
                                                  "encryption_key", "stripe_webhook_secret", "stripe_api_key"};
  // Compared as a sequence, so a change of order fails as well as a missing name.
  EXPECT_EQ(std::vector<std::string_view>(secrets.begin(), secrets.end()), expected);
}

}  // namespace
}  // namespace brindlecoast::service::config
