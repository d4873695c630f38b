/*
 * Runs the token verifier against a scripted key-set server and checks the verdict and how often
 * the keys were fetched. Each test publishes a key set, signs tokens with local keys and reads the
 * verdict as one string, so a refusal's code and status are compared together. Event loop,
 * provider, settings and a hand-moved clock are shared through the fixture. The order of steps
 * matters, because one verifier keeps its cached keys from call to call and the clock decides when
 * they go stale.
 */
#include "brindlecoast/service/auth.hpp"


#include <gtest/gtest.h>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/control.hpp"
#include "brindlecoast/service/identity.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/fake_provider/signing_key.hpp"

namespace {

using brindlecoast::core::Json;
using namespace brindlecoast::net;
using namespace brindlecoast::service;
using test_support::FakeProvider;
using test_support::FakeReply;

using test_support::SigningKey;

// Held as a double so that claims such as kNow + 600 and kNow - 10 are plain arithmetic on the
// same value the clock reports.
constexpr double kNow = 1'800'000'000;

// Starts from claims that pass every check and applies the overrides. A null override erases the
// claim instead of sending a JSON null, so {"iat", nullptr} gives a token with no iat at all.
Json claims(Json extra = Json::object()) {
  Json out = Json::object({{"iss", "https://idp.test"}, {"aud", "pelmora"}, {"sub", "user-1"},
                           {"exp", kNow + 600}, {"iat", kNow}, {"tenant_id", "acme"}, {"scope", "proxy tools"}});
  for (const auto& [name, value] : extra.as_object()) {
    if (value.is_null()) {
      out.as_object().erase(name);
    } else {
      out[name] = value;
    }
  }
  return out;
}

class Oidc : public ::testing::Test {
 protected:
  Oidc() {
    brindlecoast::service::config::Config raw;
    raw.oidc_issuer = "https://idp.test";
    raw.oidc_audience = "pelmora";
    raw.oidc_jwks_url = "https://idp.test/jwks";
    settings = raw.settings();
    settings.oidc_jwks_url.text = provider.url() + "/jwks";
  }

  void publish(const std::vector<Json>& keys, int status = 200) {
    provider.script(FakeReply::json(status, Json::object({{"keys", Json(brindlecoast::core::JsonArray(keys))}})));
  }

  // The outcome code: "ok:<tenant>" or the refusal's code.
  std::string outcome(auth::OIDC& oidc, const std::string& token, std::optional<std::string> scope = "proxy",
                      bool identity = false, std::string* actor = nullptr) {
    // Stays empty if anything other than Denied ends the call, so it cannot be mistaken for a
    // verdict.
    std::string result;
    // A new client for every call: whatever is remembered between two calls sits in the verifier
    // the test passes in.
    HttpClient client(loop.executor(), ClientOptions{});
    loop.run([&]() -> Task<void> {
      try {
        auto validated = co_await oidc.validate(token, client, scope, identity);
        result = "ok:" + validated.tenant;
        if (actor) *actor = validated.actor;
      } catch (const storage::Denied& refusal) {
        result = std::string(refusal.code()) + ":" + std::to_string(refusal.status());
      }
    }());
    return result;
  }

  // Counts requests over the whole test, so expectations on it are running totals.
  std::size_t fetches() const { return provider.requests().size(); }

  EventLoop loop{1};
  FakeProvider provider;
  config::Settings settings;
  // The key cache ages; the tokens' time claims are read at kNow throughout.
  void after(double seconds) {
    // Resetting the wall time keeps exp = kNow + 600 valid however far a test advances. The cache
    // test moves on by 10 + 21 + 299 + 2 + 301 = 633 s, which would otherwise expire its tokens.
    clock.advance(seconds);
    clock.set_wall(kNow);
  }
  brindlecoast::core::ManualClock clock{kNow, 1000};
};

TEST_F(Oidc, AcceptsGoodTokensAndRefusesBadOnesWithoutFetchingForMalformedHeaders) {
  SigningKey rsa("r1", "RS256");
  SigningKey ec("e1", "ES256");
  publish({rsa.jwk(), ec.jwk()});
  auth::OIDC oidc(settings, clock);
  // Header faults: refused before any fetch.
  for (const Json& header : {Json::object({{"alg", "HS256"}, {"kid", "r1"}}), Json::object({{"alg", "rs256"}, {"kid", "r1"}}),
                             Json::object({{"kid", "r1"}}), Json::object({{"alg", "RS256"}, {"kid", 5}}),
                             Json::object({{"alg", "RS256"}})}) {
    EXPECT_EQ(outcome(oidc, rsa.sign(claims(), header)), "invalid_access_token:401") << brindlecoast::core::dumps(header);
  }
  EXPECT_EQ(fetches(), 0u);
  // One dot only, so the token does not have the three parts of a signed token and is refused
  // before the keys matter.
  EXPECT_EQ(outcome(oidc, "not.a-token"), "invalid_access_token:401");
  EXPECT_EQ(fetches(), 0u);

  std::string actor;
  // "tools" is the second word of the scope claim "proxy tools", so a required scope may stand
  // anywhere in the list.
  EXPECT_EQ(outcome(oidc, rsa.sign(claims()), "tools", true, &actor), "ok:acme");
  EXPECT_EQ(actor, identity::subject_actor("https://idp.test", "user-1"));
  // Pins the exact text that is hashed: a compact JSON array with no spaces. Another spelling of
  // it would give the same user a different actor.
  EXPECT_EQ(actor, brindlecoast::core::sha256_hex(R"(["oidc","https://idp.test","user-1"])"));
  EXPECT_EQ(outcome(oidc, ec.sign(claims())), "ok:acme");
  // The first accepted token fetched the set and the ES256 token found its key in the same answer.
  EXPECT_EQ(fetches(), 1u);

  struct Case {
    std::string name;
    std::string token;
    std::string expected;
  };
  // The required scope is "proxy" in all of these. The two expiry rows place the leeway between 10
  // and 20 seconds. The "no scope" row also drops the tenant and still expects 403, so the scope
  // is judged before the tenant.
  const std::vector<Case> cases = {
      {"expired 10 s ago, within leeway", rsa.sign(claims(Json::object({{"exp", kNow - 10}}))), "ok:acme"},
      {"expired 20 s ago", rsa.sign(claims(Json::object({{"exp", kNow - 20}}))), "invalid_access_token:401"},
      {"no iat", rsa.sign(claims(Json::object({{"iat", nullptr}}))), "invalid_access_token:401"},
      {"other audience", rsa.sign(claims(Json::object({{"aud", Json::array({"else"})}}))), "invalid_access_token:401"},
      {"audience list", rsa.sign(claims(Json::object({{"aud", Json::array({"else", "pelmora"})}}))), "ok:acme"},
      {"other issuer", rsa.sign(claims(Json::object({{"iss", "https://evil.test"}}))), "invalid_access_token:401"},
      {"no scope", rsa.sign(claims(Json::object({{"scope", nullptr}, {"tenant_id", nullptr}}))), "insufficient_scope:403"},
      {"longer word", rsa.sign(claims(Json::object({{"scope", "proxyish"}}))), "insufficient_scope:403"},
      {"no tenant", rsa.sign(claims(Json::object({{"tenant_id", nullptr}}))), "invalid_access_token:401"},
      {"empty tenant", rsa.sign(claims(Json::object({{"tenant_id", ""}}))), "invalid_access_token:401"},
      {"numeric tenant", rsa.sign(claims(Json::object({{"tenant_id", 7}}))), "invalid_access_token:401"},
      {"RS256 header on an ES256 key", ec.sign(claims(), Json::object({{"alg", "RS256"}, {"kid", "e1"}})),
       "invalid_access_token:401"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(oidc, c.token), c.expected) << c.name;
  std::string tampered = rsa.sign(claims());
  // The third character before the last dot belongs to the payload, so the signature no longer
  // covers what the token says.
  tampered[tampered.rfind('.') - 3] ^= 1;
  EXPECT_EQ(outcome(oidc, tampered), "invalid_access_token:401");
  // Still the single fetch from above: neither a bad signature nor a bad claim makes the verifier
  // ask for the keys again.
  EXPECT_EQ(fetches(), 1u);
}

TEST_F(Oidc, RefusesEverythingWithoutAnIssuerOrForOverlongTokens) {
  SigningKey rsa("r1", "RS256");
  settings.oidc_issuer.text.clear();
  auth::OIDC without(settings, clock);
  // Used before the issuer is put back below, as the verifier was built from the same settings
  // object.
  EXPECT_EQ(outcome(without, rsa.sign(claims())), "invalid_access_token:401");
  settings.oidc_issuer.text = "https://idp.test";
  auth::OIDC oidc(settings, clock);
  EXPECT_EQ(outcome(oidc, std::string(16385, 'a')), "invalid_access_token:401");
  // No key set has been published so far, and both refusals came without asking for one.
  EXPECT_EQ(fetches(), 0u);
  // 16,384 characters get past the length test (and fail later).
  publish({rsa.jwk()});
  EXPECT_EQ(outcome(oidc, std::string(16384, 'a')), "invalid_access_token:401");
}

TEST_F(Oidc, CachesTheKeySetAndRefetchesWhenStaleOrForUnknownKeys) {
  SigningKey first("k1", "RS256");
  SigningKey second("k2", "ES256");
  publish({first.jwk()});
  auth::OIDC oidc(settings, clock);
  EXPECT_EQ(outcome(oidc, first.sign(claims())), "ok:acme");
  // Ten seconds after the first fetch an unknown key id does not trigger another; at 31 seconds,
  // below, it does.
  after(10);
  EXPECT_EQ(outcome(oidc, second.sign(claims())), "invalid_access_token:401");  // unknown key, too soon
  EXPECT_EQ(fetches(), 1u);
  after(21);
  publish({first.jwk(), second.jwk()});
  EXPECT_EQ(outcome(oidc, second.sign(claims())), "ok:acme");
  EXPECT_EQ(fetches(), 2u);
  // The age counts from the second fetch: 299 s later the set is still used, and 2 s more make it
  // stale.
  after(299);
  EXPECT_EQ(outcome(oidc, first.sign(claims())), "ok:acme");
  EXPECT_EQ(fetches(), 2u);
  after(2);  // stale: a failed fetch keeps the old set and refuses
  publish({first.jwk()}, 500);
  EXPECT_EQ(outcome(oidc, first.sign(claims())), "invalid_access_token:401");
  // k1 is still among these two keys, yet its token was refused: a stale set is kept but not
  // relied on while the refresh fails.
  EXPECT_EQ(oidc.cached_keys(), 2u);
  // Entries the set may carry: foreign uses and algorithms are skipped; an
  // accepted entry without a key id fails the fetch as a whole.
  Json encryption = second.jwk();
  encryption["use"] = "enc";
  Json other_alg = first.jwk();
  other_alg["alg"] = "RS512";
  other_alg["kid"] = "k3";
  publish({first.jwk(), encryption, other_alg});
  // The clock has not moved since the failed refresh, so a failure does not delay the next
  // attempt.
  EXPECT_EQ(outcome(oidc, first.sign(claims())), "ok:acme");
  EXPECT_EQ(oidc.cached_keys(), 1u);
  after(301);
  Json no_kid = second.jwk();
  no_kid.as_object().erase("kid");
  publish({first.jwk(), no_kid});
  EXPECT_EQ(outcome(oidc, first.sign(claims())), "invalid_access_token:401");
  EXPECT_EQ(oidc.cached_keys(), 1u);
  // The padding alone is 262,145 characters, one more than 256 KiB.
  FakeReply huge = FakeReply::json(200, Json::object({{"keys", Json::array()}, {"pad", std::string(262145, 'x')}}));
  provider.script(huge);
  EXPECT_EQ(outcome(oidc, first.sign(claims())), "invalid_access_token:401");
  publish({first.jwk()});
  EXPECT_EQ(outcome(oidc, first.sign(claims())), "ok:acme");
}

}  // namespace
