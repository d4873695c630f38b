/*
 * Signs identity tokens with two local test keys and checks how they are verified: which code each
 * refusal carries, how the key set is cached, and where its address comes from. Tests start from
 * good_claims(), alter it, sign it and pass the token through a Keys object whose fetcher plays
 * the key server. Two times are kept apart: verification is handed the fixed kNow, while a manual
 * clock ages the cache, so moving the clock triggers key refreshes without expiring any token. The
 * fetch counter shows which calls reached the server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "pelmora_shell/webauth.hpp"
#include "support/environment.hpp"
#include "support/fake_provider/signing_key.hpp"

namespace {

namespace core = brindlecoast::core;
namespace webauth = pelmora_shell::webauth;
using core::Json;

constexpr double kNow = 1'800'000'000;

// Built on first use and then shared, so tokens signed in one test and the JWK served in another
// belong to the same key pair.
const test_support::SigningKey& key_one() {
  static const test_support::SigningKey key("k1", "RS256");
  return key;
}
const test_support::SigningKey& key_two() {
  static const test_support::SigningKey key("k2", "RS256");
  return key;
}

// Claims that verify for client "cid" at kNow. The address carries spaces and capitals on purpose,
// so that normalising it is exercised, and there is no nonce, so tests that want one add it.
Json good_claims() {
  return Json::object({{"iss", "https://accounts.google.com"},
                       {"aud", "cid"},
                       {"exp", kNow + 600},
                       {"email", " Alice@Example.COM "},
                       {"email_verified", true},
                       {"sub", "s1"}});
}

// Takes the claims by value, so the caller's object stays as it was and calls can be nested to
// change several claims. A name that is not there yet is added.
Json with(Json claims, const std::string& name, Json value) {
  claims.as_object().set(name, std::move(value));
  return claims;
}
Json without(Json claims, const std::string& name) {
  claims.as_object().erase(name);
  return claims;
}

// A key server serving `set`, counting its fetches, on a settable clock.
struct Keys {
  // Copied out at fetch time, so assigning a new value changes what the next fetch returns but not
  // what the cache already holds.
  Json set = Json::object({{"keys", Json::array({key_one().jwk()})}});
  std::atomic<int> fetches{0};
  // Must stay declared before cache, whose initialiser uses it.
  core::ManualClock clock{kNow};
  webauth::GoogleKeys cache{"https://keys.test/certs", clock};
  // Captures this, so the fetcher is usable only while this object lives at the same address.
  webauth::KeyFetcher fetcher = [this](const std::string& url) {
    EXPECT_EQ(url, "https://keys.test/certs");
    ++fetches;
    return set;
  };

  webauth::GoogleIdentity verify(const std::string& token, std::optional<std::string_view> nonce = std::nullopt,
                                 std::string_view client = "cid") {
    // The time argument is kNow whatever the clock says. A token expiring at kNow + 600 therefore
    // still verifies after the clock has moved an hour on.
    return webauth::verify_google_identity(token, client, fetcher, cache, kNow, nonce);
  }
  // The code a refusal carries, or "" when the token verifies.
  std::string code(const std::string& token, std::optional<std::string_view> nonce = std::nullopt,
                   std::string_view client = "cid") {
    // Only TokenRejected becomes a code. Any other exception, such as a fault in the key set,
    // leaves this function and fails the test that called it.
    try {
      verify(token, nonce, client);
      return "";
    } catch (const webauth::TokenRejected& refused) {
      return refused.what();
    }
  }
};

TEST(GoogleToken, VerifiesAndNormalisesTheAddressKeepingTheSubject) {
  Keys keys;
  const auto identity = keys.verify(key_one().sign(with(good_claims(), "sub", "Sub-Exact_1")));
  EXPECT_EQ(identity.email, "alice@example.com");
  EXPECT_EQ(identity.subject, "Sub-Exact_1");
  // The shorter entry point returns just the normalised address. It shares the cache with the call
  // above, which is why the count below stays at one fetch.
  EXPECT_EQ(webauth::verify_google_token(key_one().sign(good_claims()), "cid", keys.fetcher, keys.cache, kNow),
            "alice@example.com");
  EXPECT_EQ(keys.fetches, 1);
}

TEST(GoogleToken, EachRefusalCarriesTheFirstCodeThatApplies) {
  Keys keys;
  const std::string good = key_one().sign(good_claims());
  const std::string header = good.substr(0, good.find('.'));
  // The text between the first and last dot. In "h.b.s" the dots are at 1 and 3, so it starts at 2
  // and has length 3 - 1 - 1 = 1.
  const std::string body = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  // The alg and kid are acceptable, but the header text differs from what was signed. The
  // signature covers the encoded segments, not the JSON they hold, so this must fail as
  // bad_signature.
  const std::string respaced =
      webauth::_b64url(R"({"alg": "RS256", "kid": "k1", "typ": "JWT"})") + good.substr(good.find('.'));
  // An empty code means the token is expected to verify; what names the row in a failure message.
  struct Case {
    const char* what;
    std::string token;
    const char* code;
  };
  // Rows with two faults pin the order of the checks: a wrong aud with exp at kNow gives
  // bad_audience, so the audience is judged before the expiry. Expiry is strict: exp equal to now
  // is refused, half a second later passes. The address limit counts code points, not bytes: 318
  // letters, a two-byte letter and "@" make 321 bytes but 320 code points, and pass. An email of 0
  // or "" counts as missing, while 7 is present but invalid.
  const std::vector<Case> cases = {
      {"two segments", header + "." + body, "malformed_token"},
      {"four segments", good + ".x", "malformed_token"},
      {"a segment with a lone symbol left", "a." + body + ".x", "malformed_token"},
      {"header a JSON array", webauth::_b64url("[1]") + "." + body + ".", "malformed_token"},
      {"header not JSON", webauth::_b64url("{nope") + "." + body + ".", "malformed_token"},
      {"alg none", key_one().sign(good_claims(), Json::object({{"alg", "none"}, {"kid", "k1"}})),
       "unexpected_algorithm"},
      {"no alg", key_one().sign(good_claims(), Json::object({{"kid", "k1"}})), "unexpected_algorithm"},
      {"kid not a string", key_one().sign(good_claims(), Json::object({{"alg", "RS256"}, {"kid", 1}})),
       "unknown_signing_key"},
      {"header re-encoded", respaced, "bad_signature"},
      {"empty signature", header + "." + body + ".", "bad_signature"},
      {"signed by another key", key_two().sign(good_claims(), Json::object({{"alg", "RS256"}, {"kid", "k1"}})),
       "bad_signature"},
      {"bare issuer accepted", key_one().sign(with(good_claims(), "iss", "accounts.google.com")), ""},
      {"other issuer", key_one().sign(with(good_claims(), "iss", "https://evil.example")), "bad_issuer"},
      {"aud array", key_one().sign(with(good_claims(), "aud", Json::array({"cid"}))), "bad_audience"},
      {"expired with wrong aud", key_one().sign(with(with(good_claims(), "aud", "x"), "exp", kNow)),
       "bad_audience"},
      {"exp equal to now", key_one().sign(with(good_claims(), "exp", kNow)), "token_expired"},
      {"exp a second later", key_one().sign(with(good_claims(), "exp", kNow + 1)), ""},
      {"exp fractional", key_one().sign(with(good_claims(), "exp", kNow + 0.5)), ""},
      {"exp absent", key_one().sign(without(good_claims(), "exp")), "token_expired"},
      {"exp boolean", key_one().sign(with(good_claims(), "exp", true)), "token_expired"},
      {"exp numeric text", key_one().sign(with(good_claims(), "exp", "1900000000")), "token_expired"},
      {"email_verified True", key_one().sign(with(good_claims(), "email_verified", "True")), "email_not_verified"},
      {"email_verified text true", key_one().sign(with(good_claims(), "email_verified", "true")), ""},
      {"email_verified false", key_one().sign(with(good_claims(), "email_verified", false)), "email_not_verified"},
      {"email empty", key_one().sign(with(good_claims(), "email", "")), "email_not_verified"},
      {"email zero", key_one().sign(with(good_claims(), "email", 0)), "email_not_verified"},
      {"email a number", key_one().sign(with(good_claims(), "email", 7)), "invalid_google_email"},
      {"email 320 code points", key_one().sign(with(good_claims(), "email", std::string(318, 'a') + "\xc3\xa9@")), ""},
      {"email 321 characters", key_one().sign(with(good_claims(), "email", std::string(321, 'a'))),
       "invalid_google_email"},
      {"subject 255", key_one().sign(with(good_claims(), "sub", std::string(255, 's'))), ""},
      {"subject 256", key_one().sign(with(good_claims(), "sub", std::string(256, 's'))), "invalid_google_subject"},
      {"subject tabbed", key_one().sign(with(good_claims(), "sub", "a\tb")), "invalid_google_subject"},
      {"subject spaced", key_one().sign(with(good_claims(), "sub", "a b")), "invalid_google_subject"},
      {"subject unit separator", key_one().sign(with(good_claims(), "sub", "a\x1f")), "invalid_google_subject"},
      {"subject non-ASCII", key_one().sign(with(good_claims(), "sub", "\xc3\xa9")), "invalid_google_subject"},
      {"subject a number", key_one().sign(with(good_claims(), "sub", 12)), "invalid_google_subject"},
      {"subject empty", key_one().sign(with(good_claims(), "sub", "")), "invalid_google_subject"},
      {"nonce claim ignored without a nonce", key_one().sign(with(good_claims(), "nonce", "other")), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(keys.code(c.token), c.code) << c.what;

  // Once the caller passes a nonce, the claim must be present and equal. The three calls cover it
  // absent, different and matching.
  EXPECT_EQ(keys.code(key_one().sign(good_claims()), "n1"), "bad_nonce");
  EXPECT_EQ(keys.code(key_one().sign(with(good_claims(), "nonce", "n2")), "n1"), "bad_nonce");
  EXPECT_EQ(keys.code(key_one().sign(with(good_claims(), "nonce", "n1")), "n1"), "");
}

TEST(GoogleToken, RefusalsBeforeTheKeyLookupFetchNothing) {
  Keys keys;
  // The empty client id is reported even for text that is no token, so that check comes before any
  // parsing.
  EXPECT_EQ(keys.code("not a token at all", std::nullopt, ""), "google_login_not_configured");
  EXPECT_EQ(keys.code(key_one().sign(good_claims()), std::nullopt, ""), "google_login_not_configured");
  EXPECT_EQ(keys.code(key_one().sign(good_claims(), Json::object({{"alg", "HS256"}, {"kid", "k1"}}))),
            "unexpected_algorithm");
  EXPECT_EQ(keys.code("a.b"), "malformed_token");
  // Holds because the cache starts empty: any of these calls that got as far as the key lookup
  // would have had to fetch.
  EXPECT_EQ(keys.fetches, 0);
}

TEST(GoogleKeyCache, KeepsTheSetAnHourAndFetchesAfterIt) {
  Keys keys;
  const std::string token = key_one().sign(good_claims());
  keys.verify(token);
  // An age of exactly 3600 seconds still counts as fresh; one second more causes the second fetch.
  keys.clock.set_wall(kNow + 3600);
  keys.verify(token);
  EXPECT_EQ(keys.fetches, 1);
  keys.clock.set_wall(kNow + 3601);
  keys.verify(token);
  EXPECT_EQ(keys.fetches, 2);
  EXPECT_DOUBLE_EQ(keys.cache.fetched(), kNow + 3601);
}

TEST(GoogleKeyCache, UnknownKeyIdForcesOneRefreshPerGap) {
  Keys keys;
  keys.verify(key_one().sign(good_claims()));
  // Signed by the first key under a kid the served set lacks. The cached set is fresh, so the
  // second fetch counted below is the forced one.
  const std::string unknown = key_one().sign(good_claims(), Json::object({{"alg", "RS256"}, {"kid", "zz"}}));
  EXPECT_EQ(keys.code(unknown), "unknown_signing_key");
  EXPECT_EQ(keys.fetches, 2);
  for (int i = 0; i < 1000; ++i) {
    // Runs from 0 to 9.99 seconds after kNow, inside the gap. The kid differs on each pass, so the
    // count can hold only if the gap applies to the whole cache and not to single ids.
    keys.clock.set_wall(kNow + i * 0.01);
    ASSERT_EQ(keys.code(key_one().sign(good_claims(),
                                       Json::object({{"alg", "RS256"}, {"kid", "r" + std::to_string(i)}}))),
              "unknown_signing_key");
  }
  EXPECT_EQ(keys.fetches, 2);

  // After the gap a rotated set is picked up by the one forced refresh.
  keys.clock.set_wall(kNow + webauth::GoogleKeys::FORCED_REFRESH_GAP + 1);
  // The cache still holds the old set at this point. The second key is missing from it, which is
  // what forces the refresh that finds it.
  keys.set = Json::object({{"keys", Json::array({key_one().jwk(), key_two().jwk()})}});
  EXPECT_EQ(keys.code(key_two().sign(good_claims())), "");
  EXPECT_EQ(keys.fetches, 3);
}

TEST(GoogleKeyCache, AnEmptySetIsNeverFresh) {
  Keys keys;
  keys.set = Json::object({{"keys", Json::array()}});
  EXPECT_EQ(keys.code(key_one().sign(good_claims())), "unknown_signing_key");
  // One fetch loads the empty set and a second is forced by the missing key.
  EXPECT_EQ(keys.fetches, 2);
  keys.set = Json::object();  // no "keys" member reads as an empty set
  EXPECT_EQ(keys.code(key_one().sign(good_claims())), "unknown_signing_key");
  // Just one more: the empty set is reloaded as stale, but the clock has not moved, so the gap
  // holds back another forced refresh.
  EXPECT_EQ(keys.fetches, 3);
}

TEST(GoogleKeyCache, FaultsOfTheKeySetPassThroughUncodedAndChangeNothing) {
  const Json no_n = [] {
    Json jwk = key_one().jwk();
    jwk.as_object().erase("n");
    return jwk;
  }();
  // Four base64 symbols hold three bytes, far too few for an RS256 modulus, so the member is
  // present but unusable.
  const Json bad_n = [] {
    Json jwk = key_one().jwk();
    jwk.as_object().set("n", "AQAB");
    return jwk;
  }();
  // From the outside in: not an object, keys not an array, an entry not an object, an entry with
  // no kid, a modulus missing, and a modulus too short.
  const std::vector<Json> faulty = {
      Json::array(),
      Json::object({{"keys", "x"}}),
      Json::object({{"keys", Json::array({1})}}),
      Json::object({{"keys", Json::array({Json::object({{"n", "x"}})})}}),
      Json::object({{"keys", Json::array({no_n})}}),
      Json::object({{"keys", Json::array({bad_n})}}),
  };
  for (const Json& set : faulty) {
    // A new cache for each set, so keys loaded in an earlier pass cannot hide the fault.
    Keys keys;
    keys.set = set;
    const std::string token = key_one().sign(good_claims());
    // A broken key set is not the token's fault, so it must surface as a plain core::Error. The
    // TokenRejected handler comes first because handlers are tried in order.
    try {
      keys.verify(token);
      ADD_FAILURE() << core::dumps(set) << " verified";
    } catch (const webauth::TokenRejected& refused) {
      ADD_FAILURE() << core::dumps(set) << " refused with a code: " << refused.what();
    } catch (const core::Error&) {
    }
  }

  // A failed refresh keeps the old keys and leaves the cache stale.
  Keys keys;
  const std::string token = key_one().sign(good_claims());
  keys.verify(token);
  // Past the 3600 seconds, so the next verification has to fetch and meets the failing fetcher.
  keys.clock.set_wall(kNow + 4000);
  keys.fetcher = [](const std::string&) -> Json { throw core::Error("connection refused", "os_error"); };
  EXPECT_THROW(keys.verify(token), core::Error);
  // The time of the last good fetch is unchanged, so the set still counts as stale and a later
  // call will try again.
  EXPECT_DOUBLE_EQ(keys.cache.fetched(), kNow);
}

TEST(GoogleKeyCache, AddressComesFromTheEnvironmentHttpsOnly) {
  {
    // The inner blocks end one setting of the variable before the next begins.
    test_support::ScopedEnv unset("PELMORA_GOOGLE_CERTS_URL", std::nullopt);
    EXPECT_EQ(webauth::google_certs_url(), webauth::GOOGLE_CERTS);
  }
  {
    test_support::ScopedEnv set("PELMORA_GOOGLE_CERTS_URL", "https://127.0.0.1:9/certs");
    EXPECT_EQ(webauth::google_certs_url(), "https://127.0.0.1:9/certs");
  }
  test_support::ScopedEnv plain("PELMORA_GOOGLE_CERTS_URL", "http://127.0.0.1:9/certs");
  EXPECT_THROW(webauth::google_certs_url(), core::InvalidValue);
}

TEST(GoogleKeyCacheConcurrent, VerificationsAcrossForcedRefreshesAgree) {
  Keys keys;
  core::ManualClock clock{kNow};
  // A cache and clock local to this test; from keys only the fetcher is used, and the set it
  // returns is not changed while threads run.
  webauth::GoogleKeys cache("https://keys.test/certs", clock);
  const std::string known = key_one().sign(good_claims());
  std::vector<std::string> unknown;
  for (int i = 0; i < 8; ++i)
    unknown.push_back(key_one().sign(good_claims(), Json::object({{"alg", "RS256"}, {"kid", "u" + std::to_string(i)}})));
  std::atomic<int> verified{0}, refused{0};
  std::vector<std::thread> threads;
  // Odd threads present the known token. Even ones present unknown[0], [2], [4] or [6], since t %
  // 8 is even for them.
  for (int t = 0; t < 64; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        // One thread moves the time, 31 seconds a round up to kNow + 124, while the others run
        // unsynchronised. How many refreshes happen depends on timing, so the fetch count is not
        // checked.
        if (t == 0) clock.set_wall(kNow + 31.0 * (round + 1));
        try {
          webauth::verify_google_identity(t % 2 ? known : unknown[t % 8], "cid", keys.fetcher, cache, kNow);
          ++verified;
        } catch (const webauth::TokenRejected&) {
          ++refused;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 32 threads of each kind with four rounds give 128 of each outcome, however the refreshes
  // interleave.
  EXPECT_EQ(verified, 32 * 4);
  EXPECT_EQ(refused, 32 * 4);
}

}  // namespace
