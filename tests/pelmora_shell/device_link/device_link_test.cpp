/*
 * Checks the device link flow: a device starts a link, a tenant approves it by its short user
 * code, and the device polls with its long device code to collect an API key once. The fixture
 * puts one DeviceLinks on a test store with a hand-moved clock, so the tests decide ages and
 * expiry. SQL counts on the link and key tables confirm what a step left behind. Later tests alter
 * the sealed key, take away the secret, race fifty threads and search the raw database files.
 */
#include "pelmora_shell/device_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "support/database/test_database.hpp"

namespace {

namespace core = brindlecoast::core;
namespace storage = brindlecoast::service::storage;
namespace link = pelmora_shell::device_link;
using link::DeviceLinks;
using test_support::Backend;

// Thirty-one letters and a ß upper-case to 33 characters, since ß becomes SS, and the limit of 32
// then keeps one S of the pair. Superscripts, fractions and Arabic digits survive unchanged, so
// the filter judges Unicode characters and not ASCII bytes.
TEST(DeviceLinkText, NormalizeKeepsLettersAndDigitsUpperCased) {
  const struct {
    std::string typed;
    std::string normalized;
  } cases[] = {
      {"ab12cd-34ef56", "AB12CD34EF56"},
      {"ab 12 . cd-34_ef\t56", "AB12CD34EF56"},
      {"straße", "STRASSE"},
      // Upper-casing comes before the cut, so the cut counts the mapped text.
      {std::string(31, 'a') + "ß", std::string(31, 'A') + "S"},
      {std::string(40, '7'), std::string(32, '7')},
      {"", ""},
      {"-- ..", ""},
      {"x²½٣", "X²½٣"},
  };
  for (const auto& c : cases) EXPECT_EQ(link::normalize(c.typed), c.normalized) << c.typed;
}

// The limit counts characters and not bytes: éèêë cut to 2 gives éè, which is four bytes of UTF-8.
// The literal is split after \x7f because a hex escape would otherwise take the following c as one
// more digit.
TEST(DeviceLinkText, CleanDropsUnprintablesCutsThenTrims) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string cleaned;
  } cases[] = {
      {"box\tone", 120, "boxone"},
      {"a\nb\r\x7f" "c\u200bd\u00a0e", 120, "abcde"},
      {"  laptop  ", 120, "laptop"},
      // Cut first: the spaces the cut leaves at the end go, so fewer than the limit remain.
      {"abc   def", 5, "abc"},
      {"\t \n\u2028 ", 120, ""},
      {"éèêë", 2, "éè"},
  };
  for (const auto& c : cases) EXPECT_EQ(link::clean(c.text, c.limit), c.cleaned) << c.text;
}

class DeviceLinksTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(db, GetParam());
    store = std::make_shared<storage::Store>(db->url(), "", true, "", brindlecoast::service::storage_modules());
    store->create_tenant(kTenant);
    links = std::make_unique<DeviceLinks>(store, "service-secret", clock);
  }
  // TearDown runs even when SetUp ended early, and the store is then still null. links goes first
  // because it works on the store.
  void TearDown() override {
    links.reset();
    if (store) store->close();
  }

  std::int64_t count(const std::string& sql) {
    return store->tx([&](auto& c) { return c.execute(sql).scalar().as_int(); });
  }
  // The id in the SQL must stay the same text as kTenant. Uncollected keys are counted too, as the
  // key row is written at approval and not at collection.
  std::int64_t keys() { return count("SELECT count(*) FROM api_keys WHERE tenant = 'g-000000000001'"); }
  std::string status(const core::JsonObject& record) { return record.find("status")->as_string(); }

  static constexpr const char* kTenant = "g-000000000001";
  std::optional<test_support::TestDatabase> db;
  std::shared_ptr<storage::Store> store;
  core::ManualClock clock{1'700'000'000.0};
  std::unique_ptr<DeviceLinks> links;
};

TEST_P(DeviceLinksTest, LinkIsApprovedOnceAndCollectedOnce) {
  const core::JsonObject started = links->start("box\tone", "10.0.0.7");
  const std::string device = started.find("device_code")->as_string();
  const std::string user = started.find("user_code")->as_string();
  EXPECT_TRUE(std::regex_match(user, std::regex("^[0-9A-F]{6}-[0-9A-F]{6}$"))) << user;
  EXPECT_TRUE(std::regex_match(device, std::regex("^[A-Za-z0-9_-]{43}$"))) << device;
  EXPECT_EQ(core::dumps(core::Json(started.find("interval")->as_int())), "3");
  EXPECT_EQ(started.find("expires_in")->as_int(), 600);
  EXPECT_TRUE(started.find("verification_url")->as_string().ends_with("/link"));

  EXPECT_EQ(status(links->poll(device)), "pending");
  clock.advance(2.9);
  std::string typed = user;
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Position 6 is the hyphen, so a code such as AB12CD-34EF56 becomes ab12cd . 34ef56, which
  // normalizes back to the same twelve characters.
  typed.replace(6, 1, " . ");
  auto seen = links->lookup(typed);
  ASSERT_TRUE(seen);
  EXPECT_EQ(core::dumps(core::Json(*seen)), R"({"device":"boxone","ip":"10.0.0.7","age":2})");
  EXPECT_TRUE(links->lookup(typed));  // looking changes nothing

  const auto before = keys();
  EXPECT_TRUE(links->approve(kTenant, typed));
  // The second approval spells the code as it was issued and is still turned down, because an
  // approved link can no longer be found by its user code. A repeat therefore issues no second
  // key.
  EXPECT_FALSE(links->approve(kTenant, user));
  EXPECT_FALSE(links->lookup(user));
  EXPECT_EQ(keys(), before + 1);

  const core::JsonObject collected = links->poll(device);
  ASSERT_EQ(status(collected), "approved");
  const std::string key = collected.find("key")->as_string();
  EXPECT_TRUE(key.starts_with("mg_"));
  EXPECT_EQ(collected.find("tenant")->as_string(), kTenant);
  EXPECT_EQ(store->authenticate(key, "usage").id, kTenant);
  // Collection removed the row, so a second poll gets the same answer as for a link that ran out.
  // The issued key itself stays in api_keys.
  EXPECT_EQ(status(links->poll(device)), "expired");
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_device_links"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM api_keys WHERE label = 'desktop'"), 1);
}

TEST_P(DeviceLinksTest, EmptyDescriptionAndAddressAreStoredAsNull) {
  const auto started = links->start();
  auto seen = links->lookup(started.find("user_code")->as_string());
  ASSERT_TRUE(seen);
  EXPECT_EQ(core::dumps(core::Json(*seen)), R"({"device":"Unknown device","ip":"unknown","age":0})");
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_device_links WHERE device IS NULL AND ip IS NULL"), 1);
  // The age never goes negative when the clock steps back.
  clock.set_wall(clock.wall() - 50);
  EXPECT_EQ(links->lookup(started.find("user_code")->as_string())->find("age")->as_int(), 0);
  EXPECT_FALSE(links->lookup(""));
}

TEST_P(DeviceLinksTest, AtItsExpiryALinkIsExpiredEverywhereAndTheNextStartPurgesIt) {
  const auto pending = links->start("a");
  const auto approved = links->start("b");
  ASSERT_TRUE(links->approve(kTenant, approved.find("user_code")->as_string()));
  const auto keys_before = keys();
  // The clock lands exactly on the expiry moment, and that instant already counts as expired.
  // Letting equality through would break the four checks that follow.
  clock.advance(DeviceLinks::TTL);
  EXPECT_FALSE(links->lookup(pending.find("user_code")->as_string()));
  EXPECT_FALSE(links->approve(kTenant, pending.find("user_code")->as_string()));
  EXPECT_EQ(status(links->poll(pending.find("device_code")->as_string())), "expired");
  EXPECT_EQ(status(links->poll(approved.find("device_code")->as_string())), "expired");
  EXPECT_EQ(keys(), keys_before);
  // Asking about an expired link does not delete it, so both rows are still here. The next start
  // clears the two and adds its own, leaving one.
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_device_links"), 2);
  links->start("c");
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_device_links"), 1);
}

TEST_P(DeviceLinksTest, AKeyRevokedBeforeCollectionIsNotHandedOut) {
  const auto started = links->start();
  ASSERT_TRUE(links->approve(kTenant, started.find("user_code")->as_string()));
  const std::string digest = store->tx([&](auto& c) {
    return c.execute("SELECT digest FROM api_keys WHERE label = 'desktop'").scalar().as_text();
  });
  ASSERT_TRUE(store->revoke_key(kTenant, digest));
  // The seal is intact, but the key behind it was revoked, so the poll answers as for an expired
  // link and removes the row.
  EXPECT_EQ(core::dumps(core::Json(links->poll(started.find("device_code")->as_string()))), R"({"status":"expired"})");
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_device_links"), 0);
}

TEST_P(DeviceLinksTest, AnAlteredOrMovedSealFailsThePollAndKeepsTheLink) {
  const auto first = links->start();
  const auto second = links->start();
  ASSERT_TRUE(links->approve(kTenant, first.find("user_code")->as_string()));
  ASSERT_TRUE(links->approve(kTenant, second.find("user_code")->as_string()));
  const std::string a = link::digest(first.find("device_code")->as_string());
  const std::string b = link::digest(second.find("device_code")->as_string());
  const auto seal_of = [&](const std::string& digest) {
    return store->tx([&](auto& c) {
      return c.execute("SELECT ciphertext FROM pelmora_device_links WHERE digest = :d", {{"d", digest}})
          .scalar()
          .as_bytes();
    });
  };
  const auto set_seal = [&](const std::string& digest, std::string seal) {
    store->tx([&](auto& c) {
      c.execute("UPDATE pelmora_device_links SET ciphertext = :s WHERE digest = :d",
                {{"s", brindlecoast::service::sql::Bytes{std::move(seal)}}, {"d", digest}});
    });
  };
  const std::string seal_a = seal_of(a);
  const std::string seal_b = seal_of(b);
  std::string flipped = seal_a;
  // A single changed bit must be noticed, so the seal has to be authenticated and not merely
  // decrypted.
  flipped[20] = static_cast<char>(flipped[20] ^ 1);
  set_seal(a, flipped);
  // Each in the other's row: the row's digest is bound into the seal.
  set_seal(b, seal_a);
  // The second row holds the unchanged copy of seal_a, so its failure comes from the row it sits
  // in and not from damage. The poll throws rather than reporting an ordinary expiry.
  for (const auto& code : {first.find("device_code")->as_string(), second.find("device_code")->as_string()}) {
    EXPECT_THROW(links->poll(code), core::RuntimeFailure);
  }
  // Both rows outlive the failed polls, still approved, which is why the second link can be
  // collected once its own seal is back.
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_device_links WHERE tenant IS NOT NULL"), 2);
  set_seal(b, seal_b);
  EXPECT_EQ(status(links->poll(second.find("device_code")->as_string())), "approved");
}

TEST_P(DeviceLinksTest, WithoutASecretNothingIsSealedOrIssued) {
  DeviceLinks bare(store, "", clock);
  EXPECT_THROW(bare.start(), link::NotConfigured);
  const auto started = links->start("x");
  const std::string user = started.find("user_code")->as_string();
  const std::string device = started.find("device_code")->as_string();
  EXPECT_TRUE(bare.lookup(user));
  EXPECT_THROW(bare.approve(kTenant, user), link::NotConfigured);
  // Approval has to fail before it writes, or a key would be left behind.
  EXPECT_EQ(keys(), 0);
  // Polling needs the secret only once there is a seal to open, so a pending link is answered
  // normally.
  EXPECT_EQ(status(bare.poll(device)), "pending");
  ASSERT_TRUE(links->approve(kTenant, user));
  EXPECT_THROW(bare.poll(device), link::NotConfigured);
  EXPECT_EQ(status(links->poll(device)), "approved");
  // Another secret opens nothing.
  const auto again = links->start();
  ASSERT_TRUE(links->approve(kTenant, again.find("user_code")->as_string()));
  DeviceLinks other(store, "another-secret", clock);
  EXPECT_THROW(other.poll(again.find("device_code")->as_string()), core::RuntimeFailure);
}

TEST_P(DeviceLinksTest, ConcurrentApprovalsIssueOneKeyAndConcurrentPollsDeliverItOnce) {
  const auto started = links->start();
  const std::string user = started.find("user_code")->as_string();
  const std::string device = started.find("device_code")->as_string();
  std::atomic<int> approved{0};
  std::atomic<int> failed{0};
  {
    // The jthreads join when the vector is destroyed at the end of this block, so the counters are
    // final when checked. An exception leaving a thread would end the test program, hence the
    // catch and the count.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 50; ++i) {
      threads.emplace_back([&] {
        try {
          if (links->approve(kTenant, user)) ++approved;
        } catch (const std::exception&) {
          ++failed;
        }
      });
    }
  }
  EXPECT_EQ(approved.load(), 1);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(keys(), 1);
  std::atomic<int> delivered{0};
  std::atomic<int> expired{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 50; ++i) {
      threads.emplace_back([&] {
        try {
          const std::string got = links->poll(device).find("status")->as_string();
          if (got == "approved") ++delivered;
          if (got == "expired") ++expired;
        } catch (const std::exception&) {
          ++failed;
        }
      });
    }
  }
  EXPECT_EQ(delivered.load(), 1);
  // The other 49 find the row gone. None can see pending, because the link was approved before
  // these threads began.
  EXPECT_EQ(expired.load(), 49);
  EXPECT_EQ(failed.load(), 0);
}

// Codes and keys never rest in the clear: not in the database file, not in
// its write-ahead log.
TEST_P(DeviceLinksTest, NoCodeOrKeyInTheDatabaseFiles) {
  if (GetParam() != Backend::SqliteFile) GTEST_SKIP() << "a database file of its own";
  const auto started = links->start("box");
  const std::string device = started.find("device_code")->as_string();
  std::string user = started.find("user_code")->as_string();
  ASSERT_TRUE(links->approve(kTenant, user));
  // The search uses the twelve characters alone, since normalize drops the hyphen and a stored
  // copy could have that form.
  user.erase(6, 1);
  const std::string key = links->poll(device).find("key")->as_string();
  const auto second = links->start("box");
  ASSERT_TRUE(links->approve(kTenant, second.find("user_code")->as_string()));  // sealed, uncollected
  std::string url = db->url();
  const std::string path = url.substr(url.find(":///") + 3);
  // The store is still open, so SQLite has not yet removed a write-ahead log, as it does when the
  // last connection closes. Which side file exists depends on the journal mode.
  for (const std::string file : {path, path + "-wal", path + "-journal"}) {
    if (!std::filesystem::exists(file)) continue;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The prefix mg_ covers the second link's key too, which was never collected and so is not
    // known here.
    for (const std::string& secret : {std::string("mg_"), device, user, second.find("device_code")->as_string()}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << file;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DeviceLinksTest,
                         ::testing::Values(Backend::SqliteMemory, Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
