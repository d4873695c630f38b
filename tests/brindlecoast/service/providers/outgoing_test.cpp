/*
 * Covers what happens to a request just before it leaves for a provider: the client's own
 * credentials are taken out and the mount's are put in, as a key, a bearer token or an AWS
 * signature. The signer is first checked alone against stored vectors, then through
 * authenticate_outgoing, where hooks fix the credentials and the clock so that results repeat.
 * Credential lookup from environment and file is tested separately. Refusals are compared as a
 * code and status, and the state of the headers after a refusal matters too.
 */
#include "brindlecoast/service/providers/outgoing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/providers.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "support/environment.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::providers {
namespace {

using core::Json;

// Turns a stamp such as 20240607T010203Z into seconds since the epoch, here 1717722123. The time
// starts at index 9 because index 8 holds the T, and the fields are read by position without
// checks.
std::int64_t epoch_of(const std::string& amz) {
  std::tm t{};
  t.tm_year = std::stoi(amz.substr(0, 4)) - 1900;
  // Months count from 0 in std::tm and years from 1900, so June 2024 is stored as 5 and 124.
  t.tm_mon = std::stoi(amz.substr(4, 2)) - 1;
  t.tm_mday = std::stoi(amz.substr(6, 2));
  t.tm_hour = std::stoi(amz.substr(9, 2));
  t.tm_min = std::stoi(amz.substr(11, 2));
  t.tm_sec = std::stoi(amz.substr(13, 2));
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  return static_cast<std::int64_t>(timegm(&t));
}

TEST(SigV4, MatchesTheReferenceVectors) {
  const char* root = std::getenv("PELMORA_SOURCE_DIR");
  // Has to stop the test here, since building a std::string from a null pointer is undefined
  // behaviour.
  ASSERT_NE(root, nullptr);
  const Json vectors = core::strict_loads(test_support::read_file(
      std::string(root) + "/tests/brindlecoast/service/providers/sigv4_fixture/sigv4_vectors.json"));
  // Without a lower bound, an emptied vector file would let the loop below pass with nothing
  // checked.
  ASSERT_GE(vectors.size(), 30u);
  for (const Json& v : vectors.as_array()) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : v.at("headers").as_object()) {
      // An array stands for one header name sent several times; the values are kept as separate
      // entries in their order.
      if (value.is_array()) {
        for (const Json& each : value.as_array()) headers.emplace_back(name, each.as_string());
      } else {
        headers.emplace_back(name, value.as_string());
      }
    }
    // A null token in the file becomes the empty string, which is how AwsCredentials states that
    // there is no session token.
    const AwsCredentials credentials{v.at("access_key").as_string(), v.at("secret_key").as_string(),
                                     v.at("token").is_null() ? "" : v.at("token").as_string()};
    const SignedHeaders s =
        sigv4_sign(v.at("method").as_string(), v.at("url").as_string(), headers,
                   *core::base64_decode(v.at("body_base64").as_string()), v.at("service").as_string(),
                   v.at("region").as_string(), credentials, epoch_of(v.at("date").as_string()));
    EXPECT_EQ(s.authorization, v.at("authorization").as_string()) << v.at("name").as_string();
    // The date went in as seconds, so this also checks that the signer formats it back to the same
    // stamp.
    EXPECT_EQ(s.amz_date, v.at("date").as_string());
    EXPECT_EQ(s.security_token, v.at("security_token").is_null() ? "" : v.at("security_token").as_string());
  }
}

TEST(SigV4, PublishedVanillaSignature) {
  // 1440938160 is 12:36:00 UTC on 30 August 2015, which gives the 20150830 in the credential
  // scope.
  const SignedHeaders s = sigv4_sign("GET", "https://example.amazonaws.com/", {}, "", "service", "us-east-1",
                                     {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""}, 1440938160);
  EXPECT_EQ(s.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  EXPECT_EQ(s.host, "example.amazonaws.com");
  // A URL that cannot be parsed and an empty region raise InvalidValue and yield no signature.
  EXPECT_THROW(sigv4_sign("GET", "not a url", {}, "", "service", "us-east-1", {"a", "b", ""}, 0), core::InvalidValue);
  EXPECT_THROW(sigv4_sign("GET", "https://h/", {}, "", "service", "", {"a", "b", ""}, 0), core::InvalidValue);
}

// The first six headers carry credentials, in mixed case and with authorization given twice, so
// removal has to ignore case and catch each repeat. The last two are ordinary and must survive.
// The escaped colon and the query give the signer something to canonicalise.
OutgoingRequest client_request() {
  return {"POST",
          "https://bedrock-runtime.us-east-1.amazonaws.com/model/m%3A0/invoke?x=1",
          "{\"a\":1}",
          {{"Authorization", "Bearer client"},
           {"X-Api-Key", "k1"},
           {"x-goog-api-key", "k2"},
           {"API-KEY", "k3"},
           {"x-amz-security-token", "t"},
           {"authorization", "second"},
           {"content-type", "application/json"},
           {"anthropic-version", "2023-06-01"}}};
}

// Only Denied is turned into text; any other exception goes on to the test framework and fails the
// test.
std::string denial(const std::function<void()>& call) {
  try {
    call();
  } catch (const storage::Denied& d) {
    return std::string(d.code()) + " " + std::to_string(d.status());
  }
  return "ok";
}

TEST(AuthenticateOutgoing, PassthroughAndDedicatedCredentials) {
  OutgoingRequest passthrough = client_request();
  authenticate_outgoing(passthrough, Json::object({{"provider", "anthropic"}}));
  // With no auth member the mount passes the client's headers through unchanged, credentials
  // included.
  EXPECT_EQ(passthrough.headers, client_request().headers);

  // The trailing space is deliberate: the value has to reach the header exactly as set, without
  // trimming.
  test_support::ScopedEnv key("PELMORA_PROVIDER_AZURE_KEY", std::string("secret value "));
  OutgoingRequest api = client_request();
  authenticate_outgoing(api, Json::object({{"auth", "api-key"}, {"token_env", "PELMORA_PROVIDER_AZURE_KEY"}}));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"content-type", "application/json"}, {"anthropic-version", "2023-06-01"}, {"api-key", "secret value "}};
  // The comparison covers order as well: surviving headers keep their places and the new one goes
  // at the end.
  EXPECT_EQ(api.headers, expected);

  OutgoingRequest bearer = client_request();
  authenticate_outgoing(bearer, Json::object({{"auth", "bearer"}, {"token_env", "PELMORA_PROVIDER_AZURE_KEY"}}));
  EXPECT_EQ(*bearer.find("AUTHORIZATION"), "Bearer secret value ");
  EXPECT_EQ(bearer.find("api-key"), nullptr);

  test_support::ScopedEnv empty("PELMORA_PROVIDER_EMPTY", std::string(""));
  test_support::ScopedEnv unset("PELMORA_PROVIDER_UNSET", std::nullopt);
  // An empty variable, an unset one and a mount that names none all end in the same refusal, so an
  // empty credential is never sent in these cases.
  for (const Json& mount : {Json::object({{"auth", "bearer"}, {"token_env", "PELMORA_PROVIDER_EMPTY"}}),
                            Json::object({{"auth", "api-key"}, {"token_env", "PELMORA_PROVIDER_UNSET"}}),
                            Json::object({{"auth", "api-key"}})}) {
    OutgoingRequest r = client_request();
    EXPECT_EQ(denial([&] { authenticate_outgoing(r, mount); }), "provider_credential_unavailable 503");
    EXPECT_EQ(r.find("authorization"), nullptr);  // removed before the refusal
  }
}

TEST(AuthenticateOutgoing, SignsTheFinalRequest) {
  OutgoingHooks hooks;
  // Replaces the real lookup, so the test does not depend on the AWS settings of the machine it
  // runs on.
  hooks.credentials = [] { return AwsCredentials{"AKID", "SECRET", "session"}; };
  // The same instant as the 20240607T010203Z expected below; the signature depends on it.
  hooks.now = [] { return std::int64_t{1717722123}; };
  const Json mount = Json::object({{"auth", "sigv4"}, {"region", "us-east-1"}});
  OutgoingRequest r = client_request();
  authenticate_outgoing(r, mount, hooks);
  EXPECT_EQ(*r.find("host"), "bedrock-runtime.us-east-1.amazonaws.com");
  EXPECT_EQ(*r.find("x-amz-date"), "20240607T010203Z");
  EXPECT_EQ(*r.find("x-amz-security-token"), "session");
  const std::string auth = *r.find("authorization");
  // Searching backwards from position 0 makes this a prefix test, leaving the signature itself
  // unchecked until the recomputation below. The mount names no service, so bedrock in the scope
  // is the default.
  EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKID/20240607/us-east-1/bedrock/aws4_request, SignedHeaders="
                       "anthropic-version;content-type;host;x-amz-date;x-amz-security-token, Signature=",
                       0),
            0u)
      << auth;
  EXPECT_EQ(r.find("x-api-key"), nullptr);
  // Recomputing over what will be sent gives the same signature; the body,
  // the query and the service all enter it.
  std::vector<std::pair<std::string, std::string>> sent = r.headers;
  const auto resign = [&](std::string_view url, std::string_view body, std::string_view service) {
    return sigv4_sign("POST", url, sent, body, service, "us-east-1", {"AKID", "SECRET", "session"}, 1717722123)
        .authorization;
  };
  EXPECT_EQ(resign(r.url, r.body, "bedrock"), auth);
  // One added space in the body is enough to change the signature, so nothing may edit the request
  // after it is signed.
  EXPECT_NE(resign(r.url, r.body + " ", "bedrock"), auth);
  EXPECT_NE(resign(r.url + "&y=2", r.body, "bedrock"), auth);
  OutgoingRequest other = client_request();
  authenticate_outgoing(other, Json::object({{"auth", "sigv4"}, {"region", "us-east-1"}, {"service", "sagemaker"}}),
                        hooks);
  EXPECT_NE(other.find("authorization")->find("/us-east-1/sagemaker/aws4_request"), std::string::npos);

  OutgoingHooks none = hooks;
  none.credentials = [] { return std::nullopt; };
  OutgoingRequest refused = client_request();
  EXPECT_EQ(denial([&] { authenticate_outgoing(refused, mount, none); }), "aws_credentials_unavailable 503");
  OutgoingRequest regionless = client_request();
  // A missing region is refused with a different code from missing credentials, although both are
  // 503.
  EXPECT_EQ(denial([&] { authenticate_outgoing(regionless, Json::object({{"auth", "sigv4"}}), hooks); }),
            "aws_auth_backend_unavailable 503");
  // The client's authorization is gone even though signing never took place.
  EXPECT_EQ(regionless.find("authorization"), nullptr);
}

TEST(AuthenticateOutgoing, ResolvesAwsCredentials) {
  test_support::ScratchDir dir;
  // The two profiles differ in form on purpose: the first has a comment above it and plain
  // newlines, the second has CRLF endings, and spacing around the equals sign varies in both.
  test_support::write_file(dir / "credentials",
                           "# comment\n[default]\naws_access_key_id = AKDEFAULT\naws_secret_access_key=SDEFAULT\n\n"
                           "[work]\r\naws_access_key_id=AKWORK\r\naws_secret_access_key = SWORK\r\n"
                           "aws_session_token = TWORK\r\n");
  test_support::ScopedEnv file("AWS_SHARED_CREDENTIALS_FILE", (dir / "credentials").string());
  // Cleared because credentials in the environment win over the file, as shown further down; a
  // developer's own would otherwise decide the result.
  test_support::ScopedEnv id("AWS_ACCESS_KEY_ID", std::nullopt);
  test_support::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", std::nullopt);
  test_support::ScopedEnv token("AWS_SESSION_TOKEN", std::nullopt);
  {
    test_support::ScopedEnv profile("AWS_PROFILE", std::nullopt);
    const auto c = resolve_aws_credentials();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->access_key, "AKDEFAULT");
    // A profile without a session token gives an empty one and is still usable.
    EXPECT_EQ(c->token, "");
  }
  {
    test_support::ScopedEnv profile("AWS_PROFILE", std::string("work"));
    const auto c = resolve_aws_credentials();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->secret_key, "SWORK");
    // A carriage return left on the line would make this "TWORK\r" and fail.
    EXPECT_EQ(c->token, "TWORK");
    test_support::ScopedEnv env_id("AWS_ACCESS_KEY_ID", std::string("AKENV"));
    test_support::ScopedEnv env_secret("AWS_SECRET_ACCESS_KEY", std::string("SENV"));
    // The environment pair wins even while AWS_PROFILE names a profile that exists in the file.
    EXPECT_EQ(resolve_aws_credentials()->access_key, "AKENV");
  }
  test_support::ScopedEnv profile("AWS_PROFILE", std::string("missing"));
  // An unknown profile yields nothing; it does not fall back to the default one, which is present
  // in the file.
  EXPECT_FALSE(resolve_aws_credentials());
}

TEST(ProviderContracts, TableInOrder) {
  // Flattens the table into one string so that a single comparison fixes the order of providers
  // and of their members, not just which ones exist.
  std::string keys;
  for (const auto& [name, contract] : contracts().as_object()) {
    keys += name + ":";
    for (const auto& [member, value] : contract.as_object()) keys += member + ",";
    keys += " ";
  }
  EXPECT_EQ(keys,
            "openai:protocol,stream,state, anthropic:protocol,stream,opaque, gemini:protocol,stream,opaque, "
            "codex:protocol,stream,billing, azure:protocol,stream,auth, bedrock:protocol,stream,auth, "
            "vertex:protocol,stream,auth, local:protocol,stream,auth, ");
  EXPECT_EQ(core::dumps(contracts().at("anthropic").at("opaque")), R"(["thinking.signature","redacted_thinking"])");
  EXPECT_EQ(contracts().at("bedrock").at("auth").as_string().rfind("SigV4 via ", 0), 0u);
}

}  // namespace
}  // namespace brindlecoast::service::providers
