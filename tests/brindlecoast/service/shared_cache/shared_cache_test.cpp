// The shared response cache.
#include "brindlecoast/service/shared_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/durable/durable_testing.hpp"
#include "brindlecoast/service/storage_modules.hpp"

namespace brindlecoast::service::shared_cache {
namespace {

using core::Json;
using durable::testing::kNow;

// Exercises the shared response cache through its free functions put and get, once for each
// storage variant. The fixture prepares a store with an active tenant "a" and a settable clock;
// put_reply fills in the usual arguments, while stored reads the row itself, so a test can check
// both the reply a caller sees and the revision and expiry behind it. Tests that depend on time
// move the clock between calls instead of sleeping.
const std::string kKey = std::string(64, 'f');

class SharedCacheTest : public durable::testing::DurableTest {
 protected:
  void SetUp() override {
    // The base SetUp can return without having made a store, and its return does not end this
    // method, hence the check before the tenant is added.
    DurableTest::SetUp();
    if (store_) tenant("a");
  }
  void put_reply(const std::string& body, std::int64_t ttl = 60, const std::string& key = kKey,
                 const std::string& tenant = "a") {
    put(store(), tenant, key, 200, {{"Content-Type", "application/json"}}, body, ttl);
  }
  // Reads the row past get, giving [revision, expires], or a null Json when there is none. The
  // query does not filter by tenant, so it suits tests where one tenant uses the key.
  Json stored(const std::string& key = kKey) {
    auto found = rows("SELECT revision, expires FROM pelmora_records WHERE kind = 'response_cache' AND id = :id",
                      {{"id", key}});
    if (found.empty()) return Json();
    return Json::array({found[0].at(0).as_int(), found[0].at(1).as_double()});
  }
};

TEST_P(SharedCacheTest, RepliesComeBackAsStoredWithTheirContentHeadersOnly) {
  // The length is explicit because the body holds a NUL: 11 characters of JSON, the NUL and 0xff
  // make 13 bytes.
  const std::string body("{\"ok\":true}\0\xff", 13);
  put(store(), "a", kKey, 201,
      {{"Content-Type", "application/json"}, {"content-encoding", "identity"}, {"x-request-id", "r1"},
       {"set-cookie", "s=1"}},
      body, 60);
  std::optional<Reply> reply = get(store(), "a", kKey);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->headers, (Headers{{"Content-Type", "application/json"}, {"content-encoding", "identity"}}));
  EXPECT_EQ(reply->body, body);

  // An empty body, and no header worth keeping.
  put(store(), "a", "empty", 200, {{"x-other", "1"}}, "", 60);
  reply = get(store(), "a", "empty");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "");
  EXPECT_TRUE(reply->headers.empty());

  // Other tenants and keys miss.
  tenant("b");
  // Tenant "b" has to exist here: an unknown tenant is refused with tenant_inactive rather than
  // missing.
  EXPECT_EQ(get(store(), "b", kKey), std::nullopt);
  EXPECT_EQ(get(store(), "a", std::string(64, 'e')), std::nullopt);
}

TEST_P(SharedCacheTest, BothSwitchesMustBeOn) {
  struct Case {
    bool response, shared;
  };
  for (const Case& c : std::vector<Case>{{true, false}, {false, true}, {false, false}}) {
    // Gives "t-r", "t-s" and "t-", so each combination counts only its own rows.
    const std::string id = std::string("t-") + (c.response ? "r" : "") + (c.shared ? "s" : "");
    tenant(id, Json::object({{"response_cache_enabled", c.response}, {"shared_cache_enabled", c.shared}}));
    put_reply("body", 60, kKey, id);
    EXPECT_EQ(count("pelmora_records", "tenant = :t", {{"t", id}}), 0) << id;
    EXPECT_EQ(get(store(), id, kKey), std::nullopt) << id;
    // Before the key is looked at.
    EXPECT_EQ(get(store(), id, "a/b"), std::nullopt) << id;
    EXPECT_NO_THROW(put_reply("body", 60, "a/b", id)) << id;
  }
  // Both on: a key outside the record key rule is refused.
  for (const std::string& key : {std::string(129, 'k'), std::string("a/b")}) {
    EXPECT_DENIED(get(store(), "a", key), "invalid_identifier", 400);
    EXPECT_DENIED(put_reply("body", 60, key), "invalid_identifier", 400);
  }
  EXPECT_DENIED(get(store(), "nobody", kKey), "tenant_inactive", 403);
  EXPECT_DENIED(put_reply("body", 0), "invalid_ttl", 400);
}

TEST_P(SharedCacheTest, EntriesLiveAtMostFiveMinutesAndCountTheirRevisions) {
  put_reply("v1", 60);
  EXPECT_EQ(stored(), Json::array({1, kNow + 60}));
  clock_.set_wall(kNow + 10);
  put_reply("v2", 3600);
  // The 3600 seconds asked for are cut to 300, counted from the second put rather than the first.
  EXPECT_EQ(stored(), Json::array({2, kNow + 10 + 300}));
  EXPECT_EQ(get(store(), "a", kKey)->body, "v2");
  clock_.set_wall(kNow + 10 + 299);
  EXPECT_TRUE(get(store(), "a", kKey).has_value());
  clock_.set_wall(kNow + 10 + 300);
  // The expiry instant itself is already a miss; one second earlier still hits.
  EXPECT_EQ(get(store(), "a", kKey), std::nullopt);
  put_reply("v3", 3600);
  // Replacing an expired entry starts again at revision 1 instead of going on to 3.
  EXPECT_EQ(stored(), Json::array({1, kNow + 10 + 600}));
}

TEST_P(SharedCacheTest, BodiesOverAMillionBytesAreNotStored) {
  // Nothing is touched: not even a store without a key refuses.
  storage::Store keyless("sqlite:///:memory:", "", false, "", brindlecoast::service::storage_modules());
  put(keyless, "nobody", kKey, 200, {}, std::string(kMaxBody + 1, 'b'), 60);
  put_reply(std::string(kMaxBody + 1, 'b'));
  EXPECT_EQ(get(store(), "a", kKey), std::nullopt);
  // The limit is inclusive: exactly kMaxBody bytes are kept.
  put_reply(std::string(kMaxBody, 'b'));
  EXPECT_EQ(get(store(), "a", kKey)->body.size(), kMaxBody);
}

TEST_P(SharedCacheTest, ABodyThatIsNotBase64IsAnError) {
  // Writes the record directly, since put would encode the body properly.
  store().tx("a", [&](sql::Connection& c) {
    durable()._lock(c, "a");
    control::of(store())._write(c, "a", "response_cache", kKey,
                                Json::object({{"status", 200}, {"headers", Json::object()}, {"body", "no base64!"}}), 0,
                                60);
  });
  EXPECT_THROW(get(store(), "a", kKey), core::InvalidValue);
}

TEST_P(SharedCacheTest, ParallelPutsOfOneKeyRaiseTheRevisionByOneEachConcurrent) {
  constexpr int kThreads = 50;
  std::vector<std::thread> threads;
  std::atomic<int> misses{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::optional<Reply> before = get(store(), "a", kKey);
      // The thread whose put lands first has looked before any entry existed, so at least one miss
      // is certain; how many more depends on scheduling.
      if (!before) ++misses;
      put_reply("body " + std::to_string(i), 300);
      std::optional<Reply> after = get(store(), "a", kKey);
      EXPECT_TRUE(after.has_value());
      if (after) {
        // Another thread may have replaced the body since, so only the common prefix can be
        // checked.
        EXPECT_EQ(after->body.rfind("body ", 0), 0u);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // A lost update would leave the revision below 50. The clock stands still, so no entry expires
  // and restarts the count.
  EXPECT_EQ(stored().at(0), Json(kThreads));
  EXPECT_GE(misses.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, SharedCacheTest, ::testing::ValuesIn(durable::testing::all_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::shared_cache
