// The storage key check: a store refuses, before it writes anything, a key
// that its rows are not sealed under, whether or not the key was ever
// rotated, and a store written before checks were recorded is checked by one
// of its sealed rows.
#include <gtest/gtest.h>

#include <thread>

#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "store_testing.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::storage {
namespace {

using core::Json;
using testing::kKey;

// Another storage key: URL-safe Base64 of the bytes 32 to 63.
constexpr const char* kOtherKey = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
constexpr const char* kRefused = "Storage key does not match the key this store's rows are sealed under";

class KeyCheckTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    if (!store_) return;
    if (memory()) GTEST_SKIP() << "an in-memory database belongs to one store";
    store().create_tenant("acme", Json::object({{"memory_enabled", true}}));
  }

  // What opening the database with `key` answers: "ok" or the refusal.
  std::string open_with(const std::string& key, bool initialize = false) {
    return test_support::failure_message([&] {
      Store other(db_->url(), key, initialize, role_, brindlecoast::service::storage_modules());
    });
  }

  // The recorded check, or "none".
  std::string check() {
    const std::vector<sql::Row> found = rows("SELECT digest FROM storage_key_check");
    return found.empty() ? "none" : found.at(0).at(0).as_text();
  }

  // Every row count a refused start could change.
  std::vector<std::int64_t> counts() {
    return {count("storage_key_check"), count("audit"), count("memories"), count("tenants")};
  }

  static std::string check_of(const char* key) { return kernel::Kernel::key_check(*core::base64url_decode(key)); }
};

TEST_P(KeyCheckTest, TheFirstStartRecordsTheCheckAndAnotherKeyIsRefusedEmptyOrPopulated) {
  // The check is a keyed digest: it names the key without holding it.
  EXPECT_EQ(check(), check_of(kKey));
  EXPECT_EQ(check().size(), 64u);
  EXPECT_NE(check(), check_of(kOtherKey));
  EXPECT_EQ(check().find(core::hex_lower(*core::base64url_decode(kKey))), std::string::npos);

  // Nothing sealed yet: the check alone refuses.
  EXPECT_EQ(open_with(kOtherKey), kRefused);
  store().memory_save("acme", "deploys go through the blue pipeline", 600);
  const std::vector<std::int64_t> before = counts();
  for (bool initialize : {false, true}) EXPECT_EQ(open_with(kOtherKey, initialize), kRefused) << initialize;
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(check(), check_of(kKey));

  // The right key opens it and finds the note; a store without a key has
  // nothing to check.
  EXPECT_EQ(open_with(kKey, true), "ok");
  EXPECT_EQ(open_with(""), "ok");
  EXPECT_EQ(store().memory_search("acme", "pipeline").size(), 1u);
}

// A store written by a build that recorded no check: one sealed row decides,
// and the first start under the right key records the check.
TEST_P(KeyCheckTest, AStoreWithoutACheckIsCheckedByOneSealedRow) {
  store().memory_save("acme", "the release train leaves on fridays", 600);
  exec("DELETE FROM storage_key_check");
  const std::vector<std::int64_t> before = counts();
  EXPECT_EQ(open_with(kOtherKey, true), kRefused);
  EXPECT_EQ(counts(), before);
  EXPECT_EQ(check(), "none");

  EXPECT_EQ(open_with(kKey), "ok");
  EXPECT_EQ(check(), check_of(kKey));
  EXPECT_EQ(open_with(kOtherKey), kRefused);

  // With nothing sealed and no check, a key is as good as any: the first
  // start under it records it.
  exec("DELETE FROM memory_terms");
  exec("DELETE FROM memories");
  exec("DELETE FROM storage_key_check");
  EXPECT_EQ(open_with(kOtherKey), "ok");
  EXPECT_EQ(check(), check_of(kOtherKey));
  EXPECT_EQ(open_with(kKey), kRefused);
}

// A database of the previous store version has no key check table: it is
// checked by a sealed row, not ready until migrated, and the migration makes
// the table and records the check.
TEST_P(KeyCheckTest, AnUpgradeFromVersionNineMakesTheCheck) {
  store().memory_save("acme", "the staging cluster is in frankfurt", 600);
  exec("DROP TABLE storage_key_check");
  exec("UPDATE schema_modules SET version = 9 WHERE module = 'store'");
  EXPECT_EQ(open_with(kOtherKey), kRefused);
  EXPECT_EQ(open_with(kOtherKey, true), kRefused);
  EXPECT_EQ(rows("SELECT version FROM schema_modules WHERE module = 'store'").at(0).at(0).as_int(), 9);
  EXPECT_FALSE(open_store()->ready());

  store_ = open_store("", true);
  EXPECT_TRUE(store().ready());
  EXPECT_EQ(rows("SELECT version FROM schema_modules WHERE module = 'store'").at(0).at(0).as_int(), 10);
  EXPECT_EQ(check(), check_of(kKey));
  EXPECT_EQ(store().memory_search("acme", "frankfurt").size(), 1u);
  EXPECT_EQ(open_with(kOtherKey), kRefused);
}

// Two processes that start on a store never opened under a key, each with
// its own key: one records its check, the other is refused.
TEST_P(KeyCheckTest, OfTwoFirstStartsUnderDifferentKeysOneIsRefused) {
  for (int round = 0; round < 5; ++round) {
    exec("DELETE FROM storage_key_check");
    testing::Barrier barrier(2);
    std::string outcomes[2];
    std::thread threads[2];
    const char* keys[2] = {kKey, kOtherKey};
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        barrier.arrive_and_wait();
        outcomes[i] = open_with(keys[i]);
      });
    }
    for (std::thread& t : threads) t.join();
    const int accepted = (outcomes[0] == "ok") + (outcomes[1] == "ok");
    EXPECT_EQ(accepted, 1) << outcomes[0] << " / " << outcomes[1];
    const int winner = outcomes[0] == "ok" ? 0 : 1;
    EXPECT_EQ(outcomes[1 - winner], kRefused);
    EXPECT_EQ(check(), check_of(keys[winner]));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, KeyCheckTest, ::testing::ValuesIn(test_support::store_backends()),
                         test_support::backend_test_name);

}  // namespace
}  // namespace brindlecoast::service::storage
