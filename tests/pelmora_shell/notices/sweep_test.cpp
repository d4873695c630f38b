// The notice sweep over the tenant store and the plans ledger, on SQLite and
// PostgreSQL, mailing through the fake mail provider.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/notices/mail.hpp"
#include "pelmora_shell/notices/sweep.hpp"
#include "pelmora_shell/plans.hpp"
#include "support/database/test_database.hpp"
#include "support/fake_mail/fake_mail.hpp"
#include "support/process.hpp"

namespace {

namespace core = brindlecoast::core;
namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;
namespace notices = pelmora_shell::notices;
namespace plans = pelmora_shell::plans;
using core::Json;
using core::JsonObject;
using test_support::Backend;
using test_support::FakeMail;
using test_support::MailAnswer;

// Given to both the sender and the fake provider, so the two ends must use this one value.
constexpr const char* kKey = "re_test_sweep";
constexpr double kNow = 1800000000.0;
// This is 1800864000.75. The fraction shows that claim keys hold whole seconds: the key ends in
// 1800864000.
constexpr double kPaidUntil = kNow + 10 * 86400 + 0.75;

// One store, ledger and fake mail provider over the test's database.
struct Service {
  // The ledger is built from the opened store, so the store has to be initialised first.
  explicit Service(const std::string& url)
      : store(std::make_shared<storage::Store>(url, "", true, "", brindlecoast::service::storage_modules())),
        ledger(*store) {}

  // The mail callback holds the sender by shared pointer, which keeps it alive as long as the
  // returned object. The log callback holds only this Service's address, so the Service must
  // outlive each Notices it makes and must not move.
  notices::Notices notices(const std::string& api_base, double timeout = 5) {
    auto sender = std::make_shared<notices::ResendSender>(kKey, "Pelmora <hello@example.org>", "help@example.org",
                                                          notices::MailOptions{api_base, "", timeout});
    return notices::Notices(*store, ledger, [sender](const std::string& to, const std::string& subject,
                                                     const std::string& text) { sender->send(to, subject, text); },
                            [this](std::string_view level, const std::string& line) {
                              // The lock keeps lines whole if callbacks arrive on different
                              // threads. Each entry is the level, a colon and the line, as in
                              // "WARNING:notice ...", and the tests search for that form.
                              std::lock_guard lock(mutex);
                              log += std::string(level) + ":" + line + "\n";
                            });
  }
  // An empty mail callback stands for a service with no mail configured; the sweep then counts due
  // notices as pending.
  notices::Notices unsent() {
    return notices::Notices(*store, ledger, {}, [this](std::string_view level, const std::string& line) {
      std::lock_guard lock(mutex);
      log += std::string(level) + ":" + line + "\n";
    });
  }

  // Members are initialised in the order they are declared, so this must stay above the ledger,
  // whose initialiser dereferences it.
  std::shared_ptr<storage::Store> store;
  plans::Plans ledger;
  std::mutex mutex;
  std::string log;
};

class NoticeSweep : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(db, GetParam());
    // The service can only be built here, because the database URL exists only once the line above
    // has run.
    service.emplace(db->url());
  }

  storage::Store& store() { return *service->store; }

  // A tenant with its signup events (details as JSON text, oldest first).
  void account(const std::string& tenant, const std::vector<std::string>& signups) {
    store().create_tenant(tenant);
    // The rising times make the order of the list the age of the signups, and they also keep the
    // audit ids of one tenant distinct.
    double at = 1000;
    for (const std::string& details : signups) {
      store().tx([&](sql::Connection& c) {
        // The row is written with plain SQL so that the details can be text that is not JSON at
        // all, which a call taking a JsonObject could not store.
        c.execute(
            "INSERT INTO audit (id, tenant, action, details, created) VALUES (:id, :tenant, 'account.signup', "
            ":details, :created)",
            {{"id", tenant + std::to_string(at)}, {"tenant", tenant}, {"details", details}, {"created", at}});
      });
      at += 1;
    }
  }
  // A null renewal or subscription is bound as an empty sql::Value, not as empty text. Credit is
  // fixed at 0, so it does not affect whether a notice is due.
  void plans_row(const std::string& tenant, const std::string& plan, double paid_until, std::int64_t allowance,
                 std::int64_t used, const char* renewal = nullptr, const char* subscription = nullptr) {
    auto c = store().engine().connect();
    c->execute(
        "INSERT INTO pelmora_plans (tenant, plan, paid_until, allowance, used, credit, subscription, renewal, updated) "
        "VALUES (:tenant, :plan, :until, :allowance, :used, 0, :subscription, :renewal, 0)",
        {{"tenant", tenant},
         {"plan", plan},
         {"until", paid_until},
         {"allowance", allowance},
         {"used", used},
         {"subscription", subscription == nullptr ? sql::Value() : sql::Value(subscription)},
         {"renewal", renewal == nullptr ? sql::Value() : sql::Value(renewal)}});
  }
  // An account with an 80 % notice due at kNow.
  void warned(const std::string& tenant, const std::string& email) {
    // The address is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    account(tenant, {R"({"email": ")" + email + R"(", "via": "google"})"});
    // 60000000 of 75000000 is exactly 80 %, the lowest use that is warned about.
    plans_row(tenant, "pro", kPaidUntil, 75000000, 60000000);
  }
  // Each claim reads as key@sent, for example t1:allowance_80:1800864000@1800000000. The claim
  // table is made when a Notices is constructed, so call this only after one has been built on the
  // database.
  std::vector<std::string> claims() {
    auto c = store().engine().connect();
    std::vector<std::string> out;
    for (const auto& row : c->execute("SELECT key, sent FROM pelmora_notices ORDER BY key").rows) {
      out.push_back(row.at(0).as_text() + "@" + std::to_string(static_cast<std::int64_t>(row.at(1).as_double())));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the database, declared first, outlives the service
  // whose store has it open.
  std::optional<test_support::TestDatabase> db;
  std::optional<Service> service;
  FakeMail fake{{"", "", "", kKey, 0}};
};

TEST_P(NoticeSweep, MailsEachDueNoticeOnceAndKeepsItsClaim) {
  warned("t1", "a@x");
  const std::string key = "t1:allowance_80:" + std::to_string(static_cast<std::int64_t>(kPaidUntil));
  // Comparing the whole object as text checks all three counts at once.
  EXPECT_EQ(core::dumps(Json(service->notices(fake.url()).sweep(kNow))), R"({"sent":1,"pending":0,"failed":0})");
  // This must be an ASSERT, as front() on an empty list is undefined.
  ASSERT_EQ(fake.mails().size(), 1u);
  const JsonObject mail = fake.mails().front();
  EXPECT_EQ(core::dumps(mail.at("to")), R"(["a@x"])");
  EXPECT_EQ(mail.at("subject").as_string(), "You've used 80% of this month's Pro tokens");
  EXPECT_EQ(claims(), std::vector<std::string>{key + "@1800000000"});

  // A restarted service finds the claim and mails nothing more.
  Service restarted(db->url());
  EXPECT_EQ(core::dumps(Json(restarted.notices(fake.url()).sweep(kNow + 60))), R"({"sent":0,"pending":0,"failed":0})");
  EXPECT_EQ(fake.mails().size(), 1u);

  // The next paid month is a new key and is mailed again.
  {
    auto c = store().engine().connect();
    // Thirty days more moves the key's period from 1800864000 to 1803456000. The old claim no
    // longer matches, and the unchanged use is still at 80 %.
    c->execute("UPDATE pelmora_plans SET paid_until = :until", {{"until", kPaidUntil + 30 * 86400}});
  }
  EXPECT_EQ(service->notices(fake.url()).sweep(kNow + 120).at("sent"), Json(1));
  EXPECT_EQ(fake.mails().size(), 2u);
}

TEST_P(NoticeSweep, ReleasesAClaimOnlyWhenTheMailWasCertainlyNotTaken) {
  struct Case {
    const char* name;
    std::optional<MailAnswer> answer;  // none: nothing listens at the mail base
    bool claim_kept;
  };
  // A refusal and a failed connection both prove that the mail was not accepted, so the claim is
  // given back for another try. Silence after the mail was taken proves nothing, so the claim
  // stays: a lost notice is preferred to a second copy.
  const std::vector<Case> cases = {
      {"a refusal with a status", MailAnswer::refuse(422), false},
      {"no connection", std::nullopt, false},
      {"taken, then no answer", MailAnswer::stall(), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a new tenant. The earlier ones already hold a claim by then, so only the new
    // tenant's notice is due in the sweeps below.
    const std::string tenant = "t" + std::to_string(++n);
    warned(tenant, tenant + "@x");
    // The first sweep gets its own provider, so the fixture's one counts only mails from the
    // second sweep.
    FakeMail mail{{"", "", "", kKey, 0}};
    const test_support::ClosedPort nothing;
    std::string base = mail.url();
    if (c.answer) {
      mail.answer(*c.answer);
    } else {
      base = nothing.url();
    }
    service->log.clear();
    // The short timeout keeps the stalled case from holding up the test.
    EXPECT_EQ(core::dumps(Json(service->notices(base, 1).sweep(kNow))), R"({"sent":0,"pending":0,"failed":1})");
    EXPECT_NE(service->log.find("WARNING:notice allowance_80 to " + tenant + " failed: "), std::string::npos)
        << service->log;
    // Earlier cases leave one claim each, and this one adds its own only if kept: 0 after the
    // first, 1 after the second, 3 after the third.
    EXPECT_EQ(claims().size(), static_cast<std::size_t>(n) - (c.claim_kept ? 0 : 1));
    // The next sweep, with the provider answering, mails only what was
    // certainly not taken.
    fake.answer(MailAnswer::accept());
    const std::size_t before = fake.mails().size();
    const JsonObject counts = service->notices(fake.url()).sweep(kNow + 1);
    EXPECT_EQ(counts.at("sent"), Json(c.claim_kept ? 0 : 1));
    EXPECT_EQ(fake.mails().size() - before, c.claim_kept ? 0u : 1u);
    auto db_claims = claims();
    // Whether the claim was kept or released and made again, the tenant ends with exactly one. The
    // colon in the prefix stops t1 from matching a tenant such as t10.
    EXPECT_EQ(std::count_if(db_claims.begin(), db_claims.end(),
                            [&](const std::string& k) { return k.rfind(tenant + ":", 0) == 0; }),
              1);
  }
}

TEST_P(NoticeSweep, VisitsOnlyAccountsWhoseOldestReadableSignupNamesAnAddress) {
  // (tenant, signup details oldest first, the address mailed or "")
  struct Case {
    const char* tenant;
    std::vector<std::string> signups;
    const char* mailed;
  };
  // Details that are not a JSON object are passed over, but the first readable object settles the
  // matter: if it has no address or an empty one, the later signups are not consulted.
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"oldest-without", {R"({"via": "google"})", R"({"email": "late@x"})"}, ""},
      {"empty", {R"({"email": ""})"}, ""},
      {"unreadable-first", {"not json", "[1, 2]", R"({"email": "b@x"})"}, "b@x"},
      {"first-wins", {R"({"email": "one@x"})", R"({"email": "two@x"})"}, "one@x"},
  };
  for (const Case& c : cases) {
    account(c.tenant, c.signups);
    // The allowance is fully used for every tenant, so whether a mail goes out depends on the
    // address alone.
    plans_row(c.tenant, "pro", kPaidUntil, 100, 100);
  }
  // This account has an address but no plans row, so it is visited and yet has nothing due.
  store().create_tenant("no-plans-row");
  store().tx([&](sql::Connection& c) {
    store().audit(c, "no-plans-row", "account.signup", JsonObject{{"email", "np@x"}});
  });
  std::set<std::string> expected;
  for (const Case& c : cases) {
    if (*c.mailed != '\0') expected.insert(c.mailed);
  }
  std::set<std::string> visited;
  for (const auto& a : service->notices(fake.url()).accounts()) visited.insert(a.email);
  std::set<std::string> want = expected;
  want.insert("np@x");
  EXPECT_EQ(visited, want);
  // The count of sent mails matters beside the set below, which would hide a second mail to the
  // same address.
  EXPECT_EQ(service->notices(fake.url()).sweep(kNow).at("sent"), Json(static_cast<std::int64_t>(expected.size())));
  std::set<std::string> mailed;
  for (const auto& m : fake.mails()) mailed.insert(m.at("to").at(0).as_string());
  EXPECT_EQ(mailed, expected);
}

TEST_P(NoticeSweep, WithoutASenderCountsPendingAndWritesNothing) {
  warned("t1", "a@x");
  warned("t2", "b@x");
  // t2's notice was mailed while a sender was configured.
  fake.script(MailAnswer::accept());
  {
    auto c = store().engine().connect();
    // With nothing used, t1 has no notice due, so the sweep below mails and claims only t2's.
    c->execute("UPDATE pelmora_plans SET used = 0 WHERE tenant = 't1'");
  }
  EXPECT_EQ(service->notices(fake.url()).sweep(kNow).at("sent"), Json(1));
  {
    auto c = store().engine().connect();
    // t1 is back at 80 % and has no claim, which makes its notice the single pending one.
    c->execute("UPDATE pelmora_plans SET used = 60000000 WHERE tenant = 't1'");
  }
  const auto before = claims();
  // The second round gives the same count only if the first left no claim behind.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(core::dumps(Json(service->unsent().sweep(kNow))), R"({"sent":0,"pending":1,"failed":0})");
  }
  EXPECT_EQ(claims(), before);
}

TEST_P(NoticeSweep, AFailingAccountIsLoggedAndTheSweepGoesOn) {
  // A paid month beyond the calendar: its text cannot be written, so its
  // notice is never claimed; the accounts after it are still served.
  account("broken", {R"({"email": "broken@x"})"});
  // The full allowance makes a notice due, and 1e300 lies far outside the years that can be
  // written as a date.
  plans_row("broken", "pro", 1e300, 100, 100);
  warned("t1", "a@x");
  const JsonObject counts = service->notices(fake.url()).sweep(kNow);
  // The failed count covers mails that could not be sent. An account whose notice cannot be
  // written shows up only as an ERROR line in the log.
  EXPECT_EQ(core::dumps(Json(counts)), R"({"sent":1,"pending":0,"failed":0})");
  EXPECT_NE(service->log.find("ERROR:notices for broken failed: year is out of range"), std::string::npos)
      << service->log;
  EXPECT_EQ(claims().size(), 1u);
  EXPECT_EQ(fake.mails().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Databases, NoticeSweep, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

// Two services sweeping one PostgreSQL database at once, 1,000 notices due:
// every notice is mailed once and neither sweep fails.
TEST(NoticeSweepConcurrent, TwoServicesMailEachNoticeOnce) {
  // Declared before both services, so it is destroyed after their stores.
  std::optional<test_support::TestDatabase> db;
  PELMORA_OPEN_TEST_DATABASE(db, Backend::Postgres);
  Service first(db->url());
  Service second(db->url());
  constexpr int kAccounts = 1000;
  // All 3000 rows go in under one transaction, before either sweep starts, so both services see
  // the same due notices.
  first.store->tx([&](sql::Connection& c) {
    for (int i = 0; i < kAccounts; ++i) {
      const std::string tenant = "t" + std::to_string(i);
      c.execute(
          "INSERT INTO tenants (id, policy, enabled, subscription, created) VALUES (:id, '{}', TRUE, 'active', 1)",
          {{"id", tenant}});
      c.execute(
          "INSERT INTO audit (id, tenant, action, details, created) VALUES (:id, :tenant, 'account.signup', "
          ":details, 1)",
          {{"id", "a" + tenant}, {"tenant", tenant}, {"details", R"({"email": ")" + tenant + R"(@x"})"}});
      c.execute(
          "INSERT INTO pelmora_plans (tenant, plan, paid_until, allowance, used, credit, updated) "
          "VALUES (:tenant, 'plus', :until, 100, 100, 0, 0)",
          {{"tenant", tenant}, {"until", kPaidUntil}});
    }
  });
  FakeMail fake{{"", "", "", kKey, 0}};
  // Both objects are built before the threads start, so the threads run nothing but the sweeps.
  auto a = first.notices(fake.url());
  auto b = second.notices(fake.url());
  JsonObject counts_a, counts_b;
  std::thread one([&] { counts_a = a.sweep(kNow); });
  std::thread two([&] { counts_b = b.sweep(kNow); });
  // The counts are written by the threads and may be read only after both joins.
  one.join();
  two.join();
  // How the work is split depends on timing, so only the sum is fixed.
  EXPECT_EQ(counts_a.at("sent").as_int() + counts_b.at("sent").as_int(), kAccounts);
  EXPECT_EQ(counts_a.at("failed").as_int() + counts_b.at("failed").as_int(), 0);
  // Losing a claim to the other service is a normal outcome and must not be logged.
  EXPECT_EQ(first.log + second.log, "");
  std::multiset<std::string> to;
  for (const auto& m : fake.mails()) to.insert(m.at("to").at(0).as_string());
  EXPECT_EQ(to.size(), static_cast<std::size_t>(kAccounts));
  // The multiset counts every mail and the set only distinct addresses. Both being 1000 rules out
  // a duplicate that makes up for a missing mail.
  EXPECT_EQ(std::set<std::string>(to.begin(), to.end()).size(), static_cast<std::size_t>(kAccounts));
}

}  // namespace
