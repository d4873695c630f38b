// Tenants, policies, API keys and the audit trail.
#include <gtest/gtest.h>

#include <thread>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "store_testing.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::storage {
namespace {

using core::Json;

// Each TEST_P below runs once for every value that store_backends() gives, so an expectation added
// here has to hold on all of those backends.
class TenantsTest : public testing::StoreTest {
 protected:
  // Folds a refusal into one string to compare, such as "unknown_tenant 401", and gives "ok" when
  // the call returns. Only Denied is caught: any other exception leaves the helper and fails the
  // test, so a decoding or SQL error can't pass for a refusal.
  std::string denied(const std::function<void()>& call) {
    try {
      call();
    } catch (const Denied& refusal) {
      return std::string(refusal.code()) + " " + std::to_string(refusal.status());
    }
    return "ok";
  }
};

TEST_P(TenantsTest, TenantIdentifiers) {
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"Acme-1.prod_x", true},
      {"9", true},
      {std::string(100, 'x'), true},
      {std::string(101, 'x'), false},
      {"-a", false},
      {"_a", false},
      {".a", false},
      {"a b", false},
      {"\xc3\xa9t\xc3\xa9", false},
      {"a\n", false},
      {"", false},
      {"a/b", false},
  };
  for (const auto& [id, valid] : cases) {
    EXPECT_EQ(test_support::failure_message([&] { store().create_tenant(id); }), valid ? "ok" : "Invalid tenant id")
        << id;
  }
  // Four of the thirteen ids are valid, and the table ends with just those rows, so a refused id
  // leaves neither a tenant nor an audit row. The pair of 100 and 101 characters fixes the length
  // limit.
  EXPECT_EQ(count("tenants"), 4);
  EXPECT_EQ(count("audit", "action = 'tenant.created'"), 4);
}

TEST_P(TenantsTest, CreateStoresTheCompletePolicyAndAudits) {
  core::JsonObject created = store().create_tenant("acme", Json::object({{"max_inflight", 3}}), "trialing");
  EXPECT_EQ(created.at("id"), Json("acme"));
  EXPECT_EQ(created.at("subscription"), Json("trialing"));
  const core::JsonObject& policy = created.at("policy").as_object();
  // Only max_inflight was passed in. A policy as large as the default one shows that the other
  // fields were filled in before storing, as requests_per_minute with its 60 does below.
  EXPECT_EQ(policy.size(), config::default_policy().size());
  EXPECT_EQ(policy.at("max_inflight"), Json(3));
  EXPECT_EQ(policy.at("requests_per_minute"), Json(60));

  TenantRecord record = store().tenant("acme");
  EXPECT_TRUE(record.policy.identical(policy));
  EXPECT_TRUE(record.enabled);
  EXPECT_EQ(record.subscription, "trialing");
  EXPECT_GT(record.created, 1.6e9);
  // The JSON column is the standard writer's text.
  std::string text = rows("SELECT policy FROM tenants").at(0).at(0).as_text();
  // The 29 characters run from the opening brace to the quote that opens the second key. They pin
  // the first key, the spaces after colon and comma, and that more fields follow.
  EXPECT_EQ(text.substr(0, 29), "{\"requests_per_minute\": 60, \"");
  auto audit = rows("SELECT tenant, action, details FROM audit");
  // This has to be an ASSERT, because the next lines index the first row and would read past an
  // empty result.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].at(0).as_text(), "acme");
  EXPECT_EQ(audit[0].at(2).as_text(), "{}");

  // Failures write nothing: a bad policy, a second tenant of the same id,
  // and the id is checked before the policy.
  EXPECT_EQ(test_support::failure_message([&] { store().create_tenant("other", Json::object({{"bogus", 1}})); }),
            "Unknown tenant policy fields");
  // A duplicate id surfaces as the database's own constraint error, not as Denied. The audit count
  // of 1 below shows that the failed attempt left no entry either.
  EXPECT_THROW(store().create_tenant("acme"), sql::IntegrityError);
  EXPECT_EQ(test_support::failure_message([&] { store().create_tenant("-x", Json::object({{"bogus", 1}})); }),
            "Invalid tenant id");
  EXPECT_EQ(count("tenants"), 1);
  EXPECT_EQ(count("audit"), 1);
  EXPECT_EQ(denied([&] { store().tenant("nobody"); }), "unknown_tenant 401");
}

TEST_P(TenantsTest, ConcurrentEnsureTenantCreatesOneTenant) {
  std::vector<std::unique_ptr<Store>> stores;
  // A null entry marks the memory backend, where all four threads fall back to the fixture's
  // store(). On the other backends each thread gets a Store of its own, so the race runs between
  // separate stores.
  for (int i = 0; i < 4; ++i) stores.push_back(memory() ? nullptr : open_store());
  std::vector<std::thread> threads;
  std::atomic<int> records{0};
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the threads run. Everything
    // else is captured by reference, which holds because the threads are joined before those
    // locals go away.
    threads.emplace_back([&, i] {
      Store& s = stores[static_cast<std::size_t>(i)] ? *stores[static_cast<std::size_t>(i)] : store();
      if (s.ensure_tenant("local").id == "local") ++records;
    });
  }
  // The counts below are only meaningful once every thread has finished, and destroying a
  // std::thread that is still joinable would terminate the process.
  for (auto& t : threads) t.join();
  EXPECT_EQ(records, 4);
  EXPECT_EQ(count("tenants"), 1);
  // All four callers get the tenant back, but only the one that really created it may leave an
  // audit row.
  EXPECT_EQ(count("audit", "action = 'tenant.created'"), 1);
}

TEST_P(TenantsTest, UpdatePolicyReplacesItWhole) {
  store().create_tenant("acme", Json::object({{"max_inflight", 3}}));
  core::JsonObject policy = store().update_policy("acme", Json::object({{"requests_per_minute", 5}}));
  EXPECT_EQ(policy.at("max_inflight"), Json(8));  // back to its default
  EXPECT_EQ(store().tenant("acme").policy.at("requests_per_minute"), Json(5));
  EXPECT_TRUE(store().tenant("acme").enabled);

  IssuedKey key = store().create_key("acme");
  // An empty object resets every field to its default, and the third argument disables the tenant
  // in the same call.
  store().update_policy("acme", Json::object(), false);
  EXPECT_FALSE(store().tenant("acme").enabled);
  EXPECT_TRUE(store().tenant("acme").policy.identical(config::default_policy()));
  // The key is known and has the default scope, so the refusal comes from the disabled tenant
  // alone, with 403 instead of 401.
  EXPECT_EQ(denied([&] { store().authenticate(key.key); }), "tenant_inactive 403");
  // The scope is checked before the tenant.
  EXPECT_EQ(denied([&] { store().authenticate(key.key, "manage"); }), "invalid_api_key_or_scope 401");
  // A null policy is accepted like an empty one. The key issued before the tenant was disabled
  // works again afterwards, so disabling a tenant does not revoke its keys.
  store().update_policy("acme", Json(), true);
  EXPECT_EQ(store().authenticate(key.key).id, "acme");
  EXPECT_EQ(count("audit", "action = 'policy.updated'"), 3);

  // Unknown tenants are refused and leave no audit row.
  std::int64_t before = count("audit");
  EXPECT_EQ(denied([&] { store().update_policy("nobody", Json()); }), "unknown_tenant 401");
  EXPECT_EQ(denied([&] { store().create_key("nobody"); }), "unknown_tenant 401");
  // The digest matches nothing, yet the call is refused rather than returning false: the tenant is
  // looked up first. For a known tenant an unknown digest just gives false.
  EXPECT_EQ(denied([&] { store().revoke_key("nobody", "d"); }), "unknown_tenant 401");
  EXPECT_EQ(count("audit"), before);
  EXPECT_EQ(count("api_keys"), 1);
}

// A request reads its tenant's policy in authorization, the preflight and
// admission: one decoding between them, and a revision written in between
// (by this store or by anyone writing the row) is the one the next read sees.
TEST_P(TenantsTest, ReadersOfAPolicyShareOneDecodingAndSeeEveryNewRevision) {
  store().create_tenant("acme");
  // The counters are compared as differences from this point, so whatever creating the tenant
  // added to them does not matter.
  const config::TenantPolicies::Stats before = store().policies()->stats();
  const TenantRecord record = store().tenant("acme");
  store().preflight("acme");
  store().admit("acme", "r1", "openai", "m", 10, std::nullopt);
  const config::TenantPolicies::Stats after = store().policies()->stats();
  // tenant() decodes the policy and is the one miss; preflight() and admit() then find it and are
  // the two hits. An extra policy lookup in any of the three would break these exact numbers.
  EXPECT_EQ(after.misses - before.misses, 1u);
  EXPECT_EQ(after.hits - before.hits, 2u);
  ASSERT_TRUE(record.typed_policy);
  EXPECT_TRUE(Json(record.typed_policy->json()).identical(Json(record.policy)));
  // This compares pointers, not values: a second read must hand out the very same decoded object,
  // not an equal copy.
  EXPECT_EQ(store().tenant("acme").typed_policy.get(), record.typed_policy.get());

  store().update_policy("acme", Json::object({{"allowed_providers", Json::array({"anthropic"})}}));
  // The same provider and model were admitted as r1 before the update. If admission still used the
  // earlier decoding, r2 would pass too.
  EXPECT_EQ(denied([&] { store().admit("acme", "r2", "openai", "m", 10, std::nullopt); }),
            "model_or_provider_denied 403");
  EXPECT_EQ(store().tenant("acme").policy.at("allowed_providers"), Json::array({"anthropic"}));

  // A row written behind the store's back, even one that does not decode,
  // is read as it stands.
  auto write = [&](const std::string& text) {
    // A plain UPDATE bypasses update_policy, so a change can only be noticed from the row itself.
    store().tx("acme", [&](sql::Connection& c) {
      c.execute("UPDATE tenants SET policy = :policy WHERE id = :id", {{"policy", text}, {"id", "acme"}});
    });
  };
  write("{broken");
  // Broken text must raise an error for both readers. Falling back to the last good decoding or to
  // the defaults would hide the damage.
  EXPECT_THROW(store().tenant("acme"), core::InvalidValue);
  EXPECT_THROW(store().admit("acme", "r3", "anthropic", "m", 10, std::nullopt), core::InvalidValue);
  // This text is valid JSON but not an object. It reads as an empty policy, and admission then
  // refuses even anthropic, which the previous valid policy allowed.
  write("[]");
  EXPECT_TRUE(store().tenant("acme").policy.empty());
  EXPECT_EQ(denied([&] { store().admit("acme", "r4", "anthropic", "m", 10, std::nullopt); }),
            "model_or_provider_denied 403");
}

TEST_P(TenantsTest, KeyScopesAndLabels) {
  store().create_tenant("acme");
  struct Case {
    Json label;
    Json scopes;
    std::string outcome;  // "ok" with the stored list, or the message
    std::string stored;
  };
  // Null and empty scope lists both store the same five default scopes, which leave out manage.
  // Repeated scopes are kept as given, and an empty label is accepted while a null one is not.
  const Case cases[] = {
      {"client", Json(), "ok", "[\"proxy\", \"tools\", \"memory\", \"usage\", \"feedback\"]"},
      {"client", Json::array(), "ok", "[\"proxy\", \"tools\", \"memory\", \"usage\", \"feedback\"]"},
      {"ci", Json::array({"manage"}), "ok", "[\"manage\"]"},
      {"", Json::array({"proxy", "proxy"}), "ok", "[\"proxy\", \"proxy\"]"},
      {std::string(100, 'l'), Json::array({"usage"}), "ok", "[\"usage\"]"},
      {"x", Json::array({"admin"}), "Invalid scopes", ""},
      {"x", Json("proxy"), "Invalid scopes", ""},
      {"x", Json::array({1}), "Invalid scopes", ""},
      {std::string(101, 'l'), Json(), "Invalid label", ""},
      {Json(), Json(), "Invalid label", ""},
      // Scopes are checked before the label.
      {Json(), Json::array({"admin"}), "Invalid scopes", ""},
  };
  for (const Case& c : cases) {
    std::string outcome = test_support::failure_message([&] {
      // When create_key throws, the checks after it are skipped and only the message is compared;
      // they run for the "ok" cases alone.
      IssuedKey key = store().create_key("acme", c.label, c.scopes);
      // The 46 characters are the three of the prefix plus 43 from the alphabet below, whose
      // search starts at position 3 to skip the prefix.
      EXPECT_EQ(key.key.size(), 46u);
      EXPECT_EQ(key.key.substr(0, 3), "mg_");
      EXPECT_EQ(key.key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 3),
                std::string::npos);
      EXPECT_EQ(key.digest, key_digest(key.key));
      EXPECT_EQ(rows("SELECT scopes FROM api_keys WHERE digest = :d", {{"d", key.digest}}).at(0).at(0).as_text(),
                c.stored);
    });
    EXPECT_EQ(outcome, c.outcome) << core::dumps(c.scopes);
  }
  EXPECT_EQ(count("api_keys"), 5);
  EXPECT_EQ(count("audit", "action = 'key.created'"), 5);
}

TEST_P(TenantsTest, KeysAuthenticateByDigestAndScope) {
  store().create_tenant("acme");
  store().create_tenant("beta");
  IssuedKey key = store().create_key("acme");
  IssuedKey manager = store().create_key("acme", "ops", Json::array({"manage"}));
  IssuedKey other = store().create_key("beta");

  EXPECT_EQ(store().authenticate(key.key).id, "acme");
  EXPECT_EQ(store().authenticate(key.key, "feedback").id, "acme");
  EXPECT_EQ(store().authenticate(manager.key, "manage").id, "acme");
  // A missing scope gives the same code as an unknown key, so the answer does not tell the two
  // apart.
  EXPECT_EQ(denied([&] { store().authenticate(key.key, "manage"); }), "invalid_api_key_or_scope 401");
  EXPECT_EQ(denied([&] { store().authenticate(manager.key, "proxy"); }), "invalid_api_key_or_scope 401");
  EXPECT_EQ(denied([&] { store().authenticate(""); }), "invalid_api_key 401");
  // At 512 characters the key is still looked up and not found; at 513 it is refused with the
  // other code, as an empty key is. The two codes show on which side of the limit each falls.
  EXPECT_EQ(denied([&] { store().authenticate(std::string(512, 'k')); }), "invalid_api_key_or_scope 401");
  EXPECT_EQ(denied([&] { store().authenticate(std::string(513, 'k')); }), "invalid_api_key 401");
  EXPECT_EQ(denied([&] { store().authenticate(std::string(600, '\xff')); }), "invalid_api_key 401");

  // The key itself is stored nowhere, only its digest.
  EXPECT_EQ(count("api_keys", "digest = :k OR label = :k OR scopes = :k", {{"k", key.key}}), 0);
  // The prefix is dropped so that a copy stored without it would be found too. An underscore in
  // the key acts as a LIKE wildcard, which can only widen the search.
  EXPECT_EQ(count("audit", "details LIKE :k", {{"k", "%" + key.key.substr(3) + "%"}}), 0);

  // Revocation: the tenant's key once and again, not another tenant's.
  EXPECT_TRUE(store().revoke_key("acme", key.digest));
  // The result tells whether the tenant has such a key, not whether this call changed anything, so
  // revoking twice gives true both times.
  EXPECT_TRUE(store().revoke_key("acme", key.digest));
  EXPECT_FALSE(store().revoke_key("acme", other.digest));
  EXPECT_FALSE(store().revoke_key("acme", "0000"));
  // All four calls are audited under acme, including the two that returned false.
  EXPECT_EQ(count("audit", "action = 'key.revoked' AND tenant = 'acme'"), 4);
  EXPECT_EQ(denied([&] { store().authenticate(key.key); }), "invalid_api_key_or_scope 401");
  EXPECT_EQ(store().authenticate(other.key).id, "beta");
}

TEST_P(TenantsTest, AuditRowsLiveAndDieWithTheirTransaction) {
  store().create_tenant("acme");
  // audit() writes through the connection of the caller's transaction, which is what ties the row
  // to that transaction's outcome.
  store().tx("acme", [&](sql::Connection& c) { store().audit(c, "acme", "x.kept", core::JsonObject()); });
  store().tx([&](sql::Connection& c) {
    store().audit(c, std::nullopt, "x.global", core::JsonObject{{"n", 1}, {"text", "caf\xc3\xa9"}});
  });
  EXPECT_THROW(store().tx("acme",
                          [&](sql::Connection& c) {
                            // The row is written before the throw, so its absence below comes from
                            // the rollback. The exception must also reach the caller of tx() with
                            // its type intact.
                            store().audit(c, "acme", "x.undone");
                            throw std::runtime_error("later failure");
                          }),
               std::runtime_error);
  EXPECT_EQ(count("audit", "action = 'x.kept' AND details = '{}'"), 1);
  EXPECT_EQ(count("audit", "action = 'x.undone'"), 0);
  auto global = rows("SELECT tenant, details, id FROM audit WHERE action = 'x.global'");
  ASSERT_EQ(global.size(), 1u);
  EXPECT_TRUE(global[0].at(0).is_null());
  EXPECT_EQ(global[0].at(1).as_text(), "{\"n\": 1, \"text\": \"caf\\u00e9\"}");
  EXPECT_EQ(global[0].at(2).as_text().size(), 36u);
}

// Without an instantiation none of the tests above would run on any backend.
INSTANTIATE_TEST_SUITE_P(Backends, TenantsTest, ::testing::ValuesIn(test_support::store_backends()),
                         test_support::backend_test_name);

}  // namespace
}  // namespace brindlecoast::service::storage
