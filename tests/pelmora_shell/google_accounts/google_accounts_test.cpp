/*
 * Checks how a Google subject is resolved to a tenant: a first sign-in makes and binds one, later
 * sign-ins return the bound tenant, and an account made earlier from an address is adopted only
 * with session proof or an open allowance. The tests call resolve on a real store, on three
 * database backends, and then read the tables directly. Refusals are checked by comparing the text
 * of the tables before and after the call. The last tests start competing sign-ins, so that
 * locking decides the outcome.
 */
#include "pelmora_shell/google_accounts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/signup_refs.hpp"
#include "pelmora_shell/webauth.hpp"
#include "support/database/test_database.hpp"

namespace {

namespace core = brindlecoast::core;
namespace storage = brindlecoast::service::storage;
namespace google = pelmora_shell::google_accounts;
using google::GoogleAccounts;
using google::SessionClaims;
using test_support::Backend;

class GoogleAccountsTest : public ::testing::TestWithParam<Backend> {
 protected:
  // The database comes first because the store needs its URL, and the accounts object is built
  // from the store and the clock. The counts over whole tables further down rely on starting
  // without rows from another test.
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(db, GetParam());
    store = std::make_shared<storage::Store>(db->url(), "", true, "", brindlecoast::service::storage_modules());
    accounts.emplace(store, clock);
  }
  // The accounts object goes before the store it works on is closed. The store is still null if
  // SetUp stopped before making it.
  void TearDown() override {
    accounts.reset();
    if (store) store->close();
  }

  // The query must yield a single whole number, as count(*) does.
  std::int64_t count(const std::string& sql) {
    return store->tx([&](auto& c) { return c.execute(sql).scalar().as_int(); });
  }
  // Every row of the tables a sign-in may write, as one text.
  std::string snapshot() {
    return store->tx([&](auto& c) {
      std::string out;
      // A comma ends each row and a bar ends each table, so a row that moves from one table to
      // another changes the text. One tenant "a" with one audit row gives
      // "a,|||tenant.created,||".
      for (const char* q : {"SELECT id FROM tenants ORDER BY id", "SELECT tenant FROM pelmora_google_subjects ORDER BY tenant",
                            "SELECT tenant FROM pelmora_google_rebinds ORDER BY tenant",
                            "SELECT action FROM audit ORDER BY action", "SELECT tenant FROM pelmora_signup_refs"}) {
        for (const auto& row : c.execute(q).rows) out += row.at(0).as_text() + ",";
        out += "|";
      }
      return out;
    });
  }
  std::vector<std::string> actions(const std::string& tenant) {
    return store->tx([&](auto& c) {
      std::vector<std::string> out;
      for (const auto& row : c.execute("SELECT action FROM audit WHERE tenant = :t", {{"t", tenant}}).rows)
        out.push_back(row.at(0).as_text());
      // Sorting lets the expected lists be written alphabetically, whatever order the rows were
      // stored in.
      std::sort(out.begin(), out.end());
      return out;
    });
  }
  // Turns a refusal into its code and status, such as "account_disabled 403", and gives empty text
  // if the call went through. An exception of another type is not caught here, so it fails the
  // test instead of passing for a refusal.
  std::string denied(const std::function<void()>& call) {
    try {
      call();
    } catch (const google::Denied& refused) {
      return std::string(refused.what()) + " " + std::to_string(refused.status());
    }
    return "";
  }

  // Members are destroyed in reverse order, so accounts goes before the clock, store and database
  // it was built from.
  std::optional<test_support::TestDatabase> db;
  std::shared_ptr<storage::Store> store;
  // The clock moves only when a test moves it, which lets expiry be checked to the second.
  core::ManualClock clock{1'800'000'000};
  std::optional<GoogleAccounts> accounts;
};

TEST(GoogleIds, DigestIdAndLockKeyFollowTheSubject) {
  EXPECT_EQ(google::tenant_for_subject("s1"), "g-fe89712f8c85ab4af0e90e151d348ce0");
  EXPECT_EQ(google::subject_digest("s1").size(), 64u);
  // Fifteen hex digits are 60 bits, so the key stays below 2^60 and fits a signed 64-bit integer.
  // A sixteenth digit could overflow it and make stoll throw.
  EXPECT_EQ(google::lock_key("s1"), std::stoll(google::subject_digest("s1").substr(0, 15), nullptr, 16));
  EXPECT_LT(google::lock_key("s1"), std::int64_t{1} << 60);
}

TEST_P(GoogleAccountsTest, FirstSignInCreatesAndBindsThenReturnsTheSameTenant) {
  const auto made = accounts->resolve("s1", "alice@example.com", std::nullopt, "r-x-2");
  EXPECT_EQ(made.id, "g-fe89712f8c85ab4af0e90e151d348ce0");
  EXPECT_TRUE(made.enabled);
  EXPECT_EQ(made.subscription, "incomplete");
  // Both policies are compared as JSON text: a new tenant starts with the configured default.
  EXPECT_EQ(core::dumps(core::Json(made.policy)), core::dumps(core::Json(brindlecoast::service::config::policy())));
  EXPECT_EQ(actions(made.id), (std::vector<std::string>{"account.signup", "tenant.created"}));
  const auto ref = store->tx([&](auto& c) { return pelmora_shell::signup_refs::of(c, made.id); });
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->at("ref").as_string(), "r-x-2");
  EXPECT_DOUBLE_EQ(ref->at("created").as_double(), clock.wall());

  const std::string before = snapshot();
  // Another address, even one with a legacy account, reaches the bound tenant.
  store->create_tenant(pelmora_shell::webauth::tenant_for_email("other@example.com"));
  const std::string with_legacy = snapshot();
  EXPECT_EQ(accounts->resolve("s1", "other@example.com", std::nullopt, "r-y-1").id, made.id);
  EXPECT_EQ(snapshot(), with_legacy);
  // Shows that the snapshot does react to one more tenant, without which the equality above would
  // prove little.
  EXPECT_NE(before, with_legacy);
}

TEST_P(GoogleAccountsTest, LegacyAccountNeedsProofOfAccountAndAddress) {
  const std::string legacy = pelmora_shell::webauth::tenant_for_email("bob@example.com");
  store->create_tenant(legacy);
  const std::string before = snapshot();
  // In order: no session, an empty one, the account without an address, the right address with
  // another account, and an address that differs in one capital letter. Both claims must match
  // exactly.
  const std::vector<std::optional<SessionClaims>> refused = {
      std::nullopt,
      SessionClaims{},
      SessionClaims{legacy, std::nullopt},
      SessionClaims{"g-other", "bob@example.com"},
      SessionClaims{legacy, "Bob@example.com"},
  };
  for (const auto& session : refused) {
    EXPECT_EQ(denied([&] { accounts->resolve("s2", "bob@example.com", session); }),
              "legacy_account_link_required 409");
  }
  EXPECT_EQ(snapshot(), before);

  EXPECT_EQ(accounts->resolve("s2", "bob@example.com", SessionClaims{legacy, "bob@example.com"}).id, legacy);
  // Adoption by session proof is not logged as a rebind; that action belongs to adoption through
  // an allowance.
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action = 'account.rebound'"), 0);
  // Once the subject is bound, the session is no longer needed.
  EXPECT_EQ(accounts->resolve("s2", "bob@example.com").id, legacy);

  // Bound now: another subject with the same proof is refused, nothing kept.
  const std::string bound = snapshot();
  EXPECT_EQ(denied([&] { accounts->resolve("s3", "bob@example.com", SessionClaims{legacy, "bob@example.com"}); }),
            "legacy_account_already_linked 409");
  EXPECT_EQ(snapshot(), bound);
}

TEST_P(GoogleAccountsTest, AllowanceBindsOnceUntilItsExpiry) {
  const std::string legacy = pelmora_shell::webauth::tenant_for_email("carol@example.com");
  store->create_tenant(legacy);
  EXPECT_THROW(accounts->allow_rebind("g-nobody", "op@example.com"), core::MissingKey);
  const auto opened = accounts->allow_rebind(legacy, "op@example.com");
  // The allowance lasts 604,800 seconds, which is seven days: opened at 1,800,000,000, it expires
  // at 1,800,604,800.
  EXPECT_EQ(opened.at("expires").as_int(), static_cast<std::int64_t>(clock.wall()) + 604800);

  clock.advance(604800);  // expires equal to now: no longer valid
  EXPECT_EQ(denied([&] { accounts->resolve("s4", "carol@example.com"); }), "legacy_account_link_required 409");
  // One second earlier the same allowance still works, which also shows that the refused attempt
  // did not use it up.
  clock.set_wall(clock.wall() - 1);
  EXPECT_EQ(accounts->resolve("s4", "carol@example.com").id, legacy);
  // Binding consumes the allowance, and a bound account cannot be given a new one, as the
  // InvalidValue below shows.
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_google_rebinds"), 0);
  EXPECT_EQ(actions(legacy), (std::vector<std::string>{"account.rebind_allowed", "account.rebound", "tenant.created"}));
  EXPECT_THROW(accounts->allow_rebind(legacy, "op@example.com"), core::InvalidValue);
}

TEST_P(GoogleAccountsTest, RefusalsLeaveEverythingAsItWas) {
  // An allowance for an account another subject bound meanwhile stays.
  const std::string legacy = pelmora_shell::webauth::tenant_for_email("dan@example.com");
  store->create_tenant(legacy);
  accounts->allow_rebind(legacy, std::nullopt);
  store->tx([&](auto& c) {
    // The binding is written straight into the table because resolve would have consumed the
    // allowance. This leaves a bound account with an allowance still open.
    c.execute("INSERT INTO pelmora_google_subjects (subject_hash, tenant) VALUES (:h, :t)",
              {{"h", google::subject_digest("elsewhere")}, {"t", legacy}});
  });
  const std::string before = snapshot();
  EXPECT_EQ(denied([&] { accounts->resolve("s5", "dan@example.com"); }), "legacy_account_already_linked 409");
  EXPECT_EQ(snapshot(), before);

  // A disabled bound tenant is refused and keeps its binding.
  const auto made = accounts->resolve("s6", "erin@example.com");
  store->update_policy(made.id, core::Json(), false);
  EXPECT_EQ(denied([&] { accounts->resolve("s6", "erin@example.com"); }), "account_disabled 403");
  // The two bindings are the one inserted by hand and that of s6.
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_google_subjects"), 2);

  // A disabled legacy account, proven, is refused too.
  const std::string off = pelmora_shell::webauth::tenant_for_email("fay@example.com");
  store->create_tenant(off);
  store->update_policy(off, core::Json(), false);
  // The proof is valid here, so the refusal comes from the disabled state alone, and no third
  // binding may remain.
  EXPECT_EQ(denied([&] { accounts->resolve("s7", "fay@example.com", SessionClaims{off, "fay@example.com"}); }),
            "account_disabled 403");
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_google_subjects"), 2);
}

TEST_P(GoogleAccountsTest, ConcurrentFirstSignInsMakeOneTenant) {
  if (GetParam() == Backend::SqliteMemory) GTEST_SKIP() << "one shared connection";
  std::vector<std::thread> threads;
  std::set<std::string> ids;
  std::mutex mutex;
  std::atomic<int> failures{0};
  for (int i = 0; i < 20; ++i) {
    // All threads use the same subject. The mutex guards the set, while the failure counter is
    // atomic and needs no lock.
    threads.emplace_back([&] {
      try {
        const auto record = accounts->resolve("s-race", "race@example.com");
        std::lock_guard lock(mutex);
        ids.insert(record.id);
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM tenants"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_google_subjects"), 1);
}

TEST_P(GoogleAccountsTest, ConcurrentAdoptionsOfOneLegacyAccountBindOneSubject) {
  if (GetParam() == Backend::SqliteMemory) GTEST_SKIP() << "one shared connection";
  const std::string legacy = pelmora_shell::webauth::tenant_for_email("gil@example.com");
  store->create_tenant(legacy);
  std::atomic<int> bound{0}, already{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the threads run; each
    // thread needs its own subject.
    threads.emplace_back([&, i] {
      try {
        accounts->resolve("adopt-" + std::to_string(i), "gil@example.com", SessionClaims{legacy, "gil@example.com"});
        ++bound;
      } catch (const google::Denied& refused) {
        (std::string(refused.what()) == "legacy_account_already_linked" ? already : other)++;
      } catch (const std::exception&) {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight subjects compete for one account: one binds, seven are told that it is linked, and no
  // other error may appear.
  EXPECT_EQ(bound, 1);
  EXPECT_EQ(already, 7);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_google_subjects"), 1);
}

TEST_P(GoogleAccountsTest, AdoptionWaitingOnAnotherSeesItsBinding) {
  if (GetParam() != Backend::Postgres) GTEST_SKIP() << "row locks of concurrent writers";
  const std::string legacy = pelmora_shell::webauth::tenant_for_email("hal@example.com");
  store->create_tenant(legacy);
  // Another adoption holds the legacy row and has written its binding, not
  // yet committed, when this one starts.
  brindlecoast::service::sql::Engine other(db->url());
  {
    // A connection from a second engine keeps this transaction apart from those of the store, so
    // its row lock really blocks them.
    auto c = other.connect();
    c->begin();
    c->execute("SELECT id FROM tenants WHERE id = :t FOR UPDATE", {{"t", legacy}});
    c->execute("INSERT INTO pelmora_google_subjects (subject_hash, tenant) VALUES (:h, :t)",
               {{"h", google::subject_digest("first")}, {"t", legacy}});
    // The async policy forces a thread of its own; a deferred call would not start until get,
    // after the commit.
    auto second = std::async(std::launch::async, [&] {
      return denied([&] { accounts->resolve("second", "hal@example.com", SessionClaims{legacy, "hal@example.com"}); });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The commit must come before get, which waits for a thread that may itself be waiting for
    // this row lock.
    c->commit();
    EXPECT_EQ(second.get(), "legacy_account_already_linked 409");
  }
  other.dispose();
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_google_subjects"), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, GoogleAccountsTest,
                         ::testing::Values(Backend::SqliteMemory, Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
