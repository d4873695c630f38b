// The tenant-shared compression cache.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "durable_testing.hpp"

namespace brindlecoast::service::durable {
namespace {

using core::Json;
using testing::kNow;

class CompressionTest : public testing::DurableTest {
 protected:
  // compression() with a computation that counts its calls.
  std::pair<Json, bool> call(const std::string& tenant, const std::string& key, const Json& value,
                             std::optional<std::int64_t> ttl = std::nullopt) {
    return durable().compression(
        tenant, key,
        [&] {
          ++computed_;
          return value;
        },
        ttl);
  }

  void fill(const std::string& tenant, int n, std::int64_t size, double first_expiry) {
    DurableTest::fill(CACHE, "key", tenant, "fill", n, size, first_expiry);
  }

  int computed_ = 0;
};

TEST_P(CompressionTest, AMissStoresAndLaterCallsHitWithoutComputing) {
  tenant("a");
  tenant("b");
  // Non-ASCII text and a lone surrogate travel escaped and come back exact.
  const Json value = Json::array({"caf\u00e9 \U0001F600 \xED\xB2\x80", nullptr});
  auto [first, first_hit] = call("a", "k1", value);
  EXPECT_FALSE(first_hit);
  EXPECT_TRUE(first.identical(value));
  EXPECT_EQ(computed_, 1);
  const std::string stored = R"(["caf\u00e9 \ud83d\ude00 \udc80",null])";
  EXPECT_EQ(rows("SELECT size FROM pelmora_compression_cache WHERE tenant = 'a'").at(0).at(0).as_int(),
            static_cast<std::int64_t>(stored.size()));

  auto [second, second_hit] = call("a", "k1", Json::array({"other"}));
  EXPECT_TRUE(second_hit);
  EXPECT_TRUE(second.identical(value));
  EXPECT_EQ(computed_, 1);

  // The same key of another tenant is an entry of its own.
  auto [other, other_hit] = call("b", "k1", Json::array({"b's"}));
  EXPECT_FALSE(other_hit);
  EXPECT_TRUE(call("b", "k1", Json()).first.identical(Json::array({"b's"})));
  EXPECT_TRUE(call("a", "k1", Json()).first.identical(value));

  // A hit reads with the ordinary reader: a number lexeme comes back a double.
  call("a", "k2", Json::array({Json(core::JsonNumber{"1.50"}), 2}));
  EXPECT_TRUE(call("a", "k2", Json()).first.identical(Json::array({1.5, 2})));
}

TEST_P(CompressionTest, EntriesLiveTheirLifetimeFromTheMiss) {
  tenant("a");
  call("a", "k", Json::array({"v1"}), 10);
  clock_.set_wall(kNow + 9);
  EXPECT_TRUE(call("a", "k", Json::array({"v2"})).second);
  clock_.set_wall(kNow + 10);  // expiry equal to now: gone
  auto [value, hit] = call("a", "k", Json::array({"v2"}));
  EXPECT_FALSE(hit);
  EXPECT_TRUE(call("a", "k", Json()).first.identical(Json::array({"v2"})));
  EXPECT_EQ(count("pelmora_compression_cache"), 1);
  EXPECT_EQ(rows("SELECT expires FROM pelmora_compression_cache").at(0).at(0).as_double(), kNow + 10 + 3600);
}

TEST_P(CompressionTest, ByteBudgetEvictsTheSoonestExpiringAndNeverStoresAnOversizedValue) {
  tenant("a");
  durable().cache_limit = 100;
  fill("a", 3, 30, kNow + 100);  // 90 bytes
  // ["xxxx"] is 8 bytes: 98 in all, no eviction.
  call("a", "small", Json::array({"xxxx"}));
  EXPECT_EQ(count("pelmora_compression_cache", "tenant = 'a'"), 4);
  // 10 bytes more would pass 100: the soonest-expiring entry goes.
  call("a", "ten", Json::array({"xxxxxx"}));
  EXPECT_EQ(count("pelmora_compression_cache", "\"key\" = 'fill0'"), 0);
  EXPECT_EQ(count("pelmora_compression_cache", "tenant = 'a'"), 4);

  // Exactly the budget: stored after every other entry is evicted.
  const Json whole = Json::array({std::string(96, 'w')});
  ASSERT_EQ(core::dumps(whole).size(), 100u);
  EXPECT_FALSE(call("a", "whole", whole).second);
  EXPECT_EQ(count("pelmora_compression_cache", "tenant = 'a'"), 1);
  EXPECT_TRUE(call("a", "whole", Json()).second);

  // One byte more: returned, not stored, computed again next time.
  const Json over = Json::array({std::string(97, 'o')});
  computed_ = 0;
  EXPECT_FALSE(call("a", "over", over).second);
  EXPECT_FALSE(call("a", "over", over).second);
  EXPECT_EQ(computed_, 2);
  EXPECT_EQ(count("pelmora_compression_cache", "tenant = 'a'"), 1);
}

TEST_P(CompressionTest, RowCapEvictsExactlyTheEntryThatExpiresFirst) {
  tenant("a");
  fill("a", 10000, 1, kNow + 10);
  // Another tenant's rows never count.
  fill("b", 3, 1, kNow - 100000);
  call("a", "new", Json::array({"v"}));
  EXPECT_EQ(count("pelmora_compression_cache", "tenant = 'a'"), 10000);
  EXPECT_EQ(count("pelmora_compression_cache", "tenant = 'a' AND \"key\" = 'fill0'"), 0);
  EXPECT_EQ(count("pelmora_compression_cache", "tenant = 'a' AND \"key\" = 'new'"), 1);
  EXPECT_EQ(count("pelmora_compression_cache", "tenant = 'b'"), 3);
}

TEST_P(CompressionTest, RefusalsAndFailuresStoreNothing) {
  tenant("a");
  tenant("plain", Json::object());
  for (std::int64_t ttl : {0, 86401}) {
    // Checked before the lock: an unknown tenant is not what is reported.
    EXPECT_DENIED(call("nobody", "k", Json::array(), ttl), "invalid_cache_ttl", 400);
  }
  EXPECT_FALSE(call("a", "k1", Json::array({"v"}), 1).second);
  EXPECT_FALSE(call("a", "k2", Json::array({"v"}), 86400).second);
  computed_ = 0;
  EXPECT_DENIED(call("plain", "k", Json::array()), "shared_cache_disabled", 403);
  EXPECT_DENIED(call("nobody", "k", Json::array()), "tenant_inactive", 403);
  EXPECT_EQ(computed_, 0);
  EXPECT_THROW(call("a", std::string(65, 'k'), Json::array()), core::InvalidValue);
  EXPECT_FALSE(call("a", std::string(64, 'k'), Json::array()).second);

  // The computation's own failure passes through unchanged.
  struct Deferred : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  const std::int64_t before = count("pelmora_compression_cache");
  EXPECT_THROW(durable().compression("a", "k3", []() -> Json { throw Deferred("deferred"); }), Deferred);
  EXPECT_EQ(count("pelmora_compression_cache"), before);
}

// While the computation runs no transaction is open: the tenant's row is
// free for other connections and other durable calls, a row another worker
// stores meanwhile stays, and a policy turned off meanwhile keeps the value
// out of the cache.
TEST_P(CompressionTest, ComputationRunsOutsideEveryTransactionConcurrent) {
  tenant("a");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::optional<std::string> open_tenant = "unset";
  auto worker = std::async(std::launch::async, [&] {
    return durable().compression("a", "k", [&] {
      open_tenant = store().open_transaction_tenant();
      entered.set_value();
      released.wait();
      return Json::array({"mine"});
    });
  });
  entered.get_future().wait();

  if (postgres()) {
    auto other = db_->connect();
    other->begin();
    EXPECT_NO_THROW(other->execute("SELECT id FROM tenants WHERE id = 'a' FOR UPDATE NOWAIT"));
    other->rollback();
  } else if (!memory()) {
    auto other = db_->connect();
    other->execute("PRAGMA busy_timeout=0");
    EXPECT_NO_THROW(other->execute("BEGIN IMMEDIATE"));
    other->execute("ROLLBACK");
  }
  // Another durable call of the tenant, from another thread, completes; so
  // does another worker's miss on the same key.
  auto stored = std::async(std::launch::async, [&] { return durable().store_elisions("a", {{"h", "body"}}); });
  EXPECT_EQ(stored.get(), std::vector<std::string>{"h"});
  auto theirs = std::async(std::launch::async, [&] {
    return durable().compression("a", "k", [] { return Json::array({"theirs"}); });
  });
  EXPECT_FALSE(theirs.get().second);

  release.set_value();
  auto [value, hit] = worker.get();
  EXPECT_FALSE(open_tenant.has_value());
  EXPECT_TRUE(value.identical(Json::array({"mine"})));
  EXPECT_FALSE(hit);
  EXPECT_TRUE(call("a", "k", Json()).first.identical(Json::array({"theirs"})));

  // The policy turned off while computing: the value is returned, not kept.
  auto late = durable().compression("a", "late", [&] {
    admin().update_policy("a", Json::object());
    return Json::array({"late"});
  });
  EXPECT_TRUE(late.first.identical(Json::array({"late"})));
  EXPECT_EQ(count("pelmora_compression_cache", "\"key\" = 'late'"), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, CompressionTest, ::testing::ValuesIn(testing::all_variants()),
                         testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::durable
