// The account view over stored meters: member order, the sums' numerics,
// windows and hour slots, usage by key and use case, priced savings, the
// output-savings measure and the plan summary, on an in-memory store.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/sql/connection.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/plans.hpp"
#include "pelmora_shell/pricing.hpp"

namespace {

namespace core = brindlecoast::core;
namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;
namespace issuer = pelmora_shell::issuer;
namespace plans = pelmora_shell::plans;
namespace pricing = pelmora_shell::pricing;

std::string dump(const core::Json& value) { return core::dumps(value); }

// Holds the sources that the account view is built from. A test stores meter rows, sets prices or
// billing where it needs them, and compares the resulting JSON.
class AccountView : public ::testing::Test {
 protected:
  // The members below are already initialized when this body runs, so the store can be used. The
  // second tenant serves to show that one account's meters stay out of another's view.
  AccountView() {
    store->create_tenant("g-1", core::Json(), "active");
    store->create_tenant("g-2", core::Json(), "active");
  }

  // Stores one meter row of g-1 (or `tenant`) with the given payload text,
  // `created` seconds into the epoch; later calls default to later times.
  void meter(const std::string& payload, std::optional<double> created = std::nullopt,
             const std::string& tenant = "g-1") {
    // Without a given time the rows get 1001, 1002 and so on, so a meter stored later also counts
    // as newer.
    const double at = created ? *created : ++clock;
    const std::string id = tenant + ".m." + std::to_string(++rows);
    // The row goes straight into the table without passing the /meter route, so a payload can be
    // any text, even text that is not JSON.
    store->tx(tenant, [&](sql::Connection& c) {
      c.execute("INSERT INTO pelmora_billing_outbox (id, tenant, payload, state, attempts, created) "
                "VALUES (:id, :tenant, :payload, 'pending', 0, :created)",
                {{"id", id}, {"tenant", tenant}, {"payload", payload}, {"created", at}});
    });
  }

  core::JsonObject view(const std::string& tenant = "g-1") {
    return issuer::account_view(issuer::AccountSources{*store, &ledger, billing, prices}, tenant);
  }
  core::Json usage(const std::string& member) { return view().at("usage").as_object().at(member); }

  // The store has to be declared before the ledger, whose initializer dereferences it.
  std::shared_ptr<storage::Store> store = std::make_shared<storage::Store>(
      "sqlite:///:memory:", "", true, "", brindlecoast::service::storage_modules());
  plans::Plans ledger{*store};
  // Left empty by default, in which case the view shows an empty billing object.
  issuer::BillingView billing;
  pricing::History prices;
  double clock = 1000;
  int rows = 0;
};

TEST_F(AccountView, AnAccountWithoutMetersHasEveryMemberInItsOrder) {
  const core::JsonObject full = view();
  core::JsonObject shown = full;
  // The creation time differs from run to run, so it is blanked before the whole text is compared;
  // its type is checked on the untouched copy afterwards.
  shown.at("account").as_object().set("created", core::Json());
  // Comparing text rather than values also fixes the order of the members. Lists without entries
  // show as [], and the missing plan row shows as zeros and nulls.
  EXPECT_EQ(dump(core::Json(shown)),
            R"({"account":{"tenant":"g-1","subscription":"active","created":null,"email":null,)"
            R"("plan":{"plan":null,"credit":0,"paid_until":0,"allowance":0,"used":0,"renews":false,"renewal":null}},)"
            R"("billing":{},)"
            R"("products":{"plus":{"name":"Plus","cents":500,"paise":49900,"tokens":25000000},)"
            R"("pro":{"name":"Pro","cents":1000,"paise":99900,"tokens":75000000},)"
            R"("max":{"name":"Max","cents":2000,"paise":199900,"tokens":250000000},)"
            R"("payg":{"name":"Pay as you go","cents":500,"paise":49900,"tokens":20000000}},)"
            R"("usage":{"totals":{"requests":0,"input_tokens":0,"output_tokens":0,"cached_tokens":0,)"
            R"("saved_tokens":0,"transformed":0},"windows":[],"hourly":[],"by_key":[],)"
            R"("unpriced_rate":{"model":"claude-fable-5-1","usd_per_mtok":10.0},"use_cases":[],)"
            R"("output_savings":null}})");
  EXPECT_TRUE(full.at("account").as_object().at("created").is_double());

  // An id without a tenant row still gets a view.
  const core::JsonObject gone = view("g-gone").at("account").as_object();
  // A tenant that does not exist reads as an incomplete subscription with no creation time, not as
  // an error.
  EXPECT_EQ(gone.at("subscription").as_string(), "incomplete");
  EXPECT_TRUE(gone.at("created").is_null());
  // The billing block passes through as the ledger's view gives it.
  billing = [](std::string_view tenant) {
    return core::Json::object({{"payments", core::Json::array()}, {"tenant", tenant}}).as_object();
  };
  EXPECT_EQ(dump(view().at("billing")), R"({"payments":[],"tenant":"g-1"})");
}

// Whole counts add exactly, the first fraction turns a sum fractional and
// it then adds in read order (newest stored first); a counter that is no
// number, or beyond 1e14, counts 0 wherever it is read.
TEST_F(AccountView, CountersSumLikeTheConsoleAlwaysSummedThem) {
  struct Case {
    const char* name;
    std::vector<std::string> counters;  // values of `requests`, oldest stored first
    const char* total;
    const char* shown_newest;  // the newest window's `requests` as shown
  };
  // Order matters for fractions: 0.3 + 0.2 + 0.1 gives 0.6, while adding from the oldest would
  // give 0.6000000000000001. A fraction of 0.0 does not turn the sum fractional, so 0.0 and 2 give
  // 2. The limit of 1e14 itself still counts, and 100000000000001 does not.
  const std::vector<Case> cases = {
      {"whole counts", {"3", "4", "99999999999999"}, "100000000000006", "99999999999999"},
      {"a fraction", {"3", "1000.0"}, "1003.0", "1000.0"},
      {"read order, newest first", {"0.1", "0.2", "0.3"}, "0.6", "0.3"},
      {"zero written as a fraction stays whole", {"0.0", "2"}, "2", "2"},
      {"empty and odd values", {"null", "false", "\"3\"", "[1]", "{\"a\":1}", "\"\"", "5"}, "5", "5"},
      {"true counts one and shows as written", {"true", "2"}, "3", "2"},
      {"true shown", {"2", "true"}, "3", "true"},
      {"negative counts", {"-5", "7"}, "2", "7"},
      {"the limit itself", {"100000000000000", "-100000000000000", "1"}, "1", "1"},
      {"beyond the limit", {"1e308", "100000000000001", "-1e15", std::string(4000, '9'), "2"}, "2", "2"},
      {"1e308 as the newest", {"2", "1e308"}, "2", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so the rows of the last case must go first or they would add to
    // the next sums.
    store->tx("g-1", [](sql::Connection& conn) { conn.execute("DELETE FROM pelmora_billing_outbox"); });
    // One value is written to several counters of the same meter, so each case checks that totals,
    // hours, keys, use cases and unpriced tokens follow the same rule of adding.
    for (const std::string& value : c.counters) {
      meter(R"({"requests":)" + value + R"(,"saved_tokens":)" + value + R"(,"use_cases":{"u":{"requests":)" + value +
            R"(}},"models":{"m":{"requests":)" + value + R"(,"saved_tokens":)" + value +
            R"(}},"_key":"k","window_start":600})");
    }
    const core::JsonObject u = view().at("usage").as_object();
    EXPECT_EQ(dump(u.at("totals").as_object().at("requests")), c.total);
    EXPECT_EQ(dump(u.at("totals").as_object().at("saved_tokens")), c.total);
    EXPECT_EQ(dump(u.at("hourly").as_array().at(0).as_object().at("requests")), c.total);
    EXPECT_EQ(dump(u.at("by_key").as_array().at(0).as_object().at("requests")), c.total);
    EXPECT_EQ(dump(u.at("use_cases").as_array().at(0).as_object().at("requests")), c.total);
    // Windows of one start list newest stored first.
    EXPECT_EQ(dump(u.at("windows").as_array().at(0).as_object().at("requests")), c.shown_newest);
    // Unpriced model tokens sum alike.
    EXPECT_EQ(dump(u.at("hourly").as_array().at(0).as_object().at("unpriced_saved_tokens")), c.total);
  }
}

TEST_F(AccountView, OddPayloadsAreSkippedOrReadAsTheirNearestSense) {
  meter("not json");
  meter(R"({"requests":7})");         // no window_start
  meter(R"([{"window_start":1}])");  // not an object
  meter(R"({"window_start":"600","requests":1,"use_cases":[1],"models":[1]})");
  meter(R"({"window_start":true,"requests":1,"use_cases":{"a":7,"b":{"requests":2}}})");
  meter(R"({"window_start":1e15,"requests":1,"models":{"x":3,"y":{"requests":2}}})");
  meter(R"({"window_start":null,"requests":1,"_key":"k1"})");
  meter(R"({"window_start":-7200,"requests":1,"_key":"k1"})");
  meter(R"({"window_start":7200.5,"requests":1,"_key":5})");
  // Written by another writer: lone surrogates (no answer carries them, so
  // the row counts nowhere), NaN and a repeated member.
  meter(R"({"window_start":-1,"_key":"\ud800","models":{"\udc00":{"requests":1}},"use_cases":{"\ud801":{}}})");
  meter(R"({"window_start":-1,"requests":NaN,"saved_tokens":Infinity,"requests":2})");
  const core::JsonObject full = view();
  // A single lone surrogate would make the whole answer unusable, so the full view is searched for
  // one.
  EXPECT_FALSE(brindlecoast::core::text::has_surrogate(core::dumps(core::Json(full))));
  const core::JsonObject u = full.at("usage").as_object();
  // Six of the meters add 1 each and the one with the repeated member adds 2, its last value
  // winning. The 7 without a window start is not counted, nor are the text that is not JSON, the
  // array and the surrogate row.
  EXPECT_EQ(dump(u.at("totals").as_object().at("requests")), "8");
  std::string starts;
  for (const auto& w : u.at("windows").as_array()) starts += dump(w.as_object().at("start")) + " ";
  // Sorted by start, null as 0 and ties in read order (newest stored first).
  EXPECT_EQ(starts, "-7200 -1 null null null null 7200.5 ");
  // A window before the epoch is in no hour slot; the others fall in 0 and 7200.
  EXPECT_EQ(dump(u.at("hourly")),
            R"([{"start":0,"requests":4,"input_tokens":0,"output_tokens":0,"cached_tokens":0,"saved_tokens":0,)"
            R"("transformed":0,"saved_usd":0.0,"unpriced_saved_tokens":0},)"
            R"({"start":7200,"requests":1,"input_tokens":0,"output_tokens":0,"cached_tokens":0,"saved_tokens":0,)"
            R"("transformed":0,"saved_usd":0.0,"unpriced_saved_tokens":0}])");
  // A key that is no text names nobody; a null start leaves `last` alone.
  EXPECT_EQ(dump(u.at("by_key")),
            R"([{"key":"k1","requests":2,"input_tokens":0,"cached_tokens":0,"saved_tokens":0,)"
            R"("saved_usd":0.0,"last":0}])");
  // Only object entries are use cases; entries that are no objects count 0.
  EXPECT_EQ(dump(u.at("use_cases")), R"([{"use_case":"b","requests":2,"saved_tokens":0}])");
  // Position 3 is the meter with the start of 1e15. Its models are ordered by requests: y has 2,
  // and x is no object and counts as 0.
  EXPECT_EQ(dump(u.at("windows").as_array().at(3).as_object().at("models")), R"(["y","x"])");
}

TEST_F(AccountView, WindowsListTheLatestStartsAndSlotsCountThemAll) {
  // Stored in an order unlike their starts: the list follows the starts.
  for (int i = 0; i < 745; ++i) {
    // 7 and 745 share no factor, so the products run through 0 to 744 without a repeat and give
    // 745 distinct starts, ten minutes apart.
    const int start = ((i * 7) % 745) * 600;
    meter(R"({"window_start":)" + std::to_string(start) + R"(,"requests":1})");
  }
  const core::JsonObject u = view().at("usage").as_object();
  const core::JsonArray& windows = u.at("windows").as_array();
  // The list holds at most 744 windows. With 745 stored, the earliest start, 0, is dropped and 600
  // comes first.
  ASSERT_EQ(windows.size(), 744u);
  EXPECT_EQ(windows.front().as_object().at("start").as_int(), 600);
  EXPECT_EQ(windows.back().as_object().at("start").as_int(), 744 * 600);
  for (std::size_t i = 1; i < windows.size(); ++i) {
    EXPECT_LT(windows[i - 1].as_object().at("start").as_int(), windows[i].as_object().at("start").as_int());
  }
  std::int64_t slotted = 0;
  for (const auto& slot : u.at("hourly").as_array()) slotted += slot.as_object().at("requests").as_int();
  // The hour slots are summed from all the meters, including the one missing from the list.
  EXPECT_EQ(slotted, 745);
  EXPECT_EQ(u.at("hourly").as_array().front().as_object().at("start").as_int(), 0);
  // The first hour holds the starts 0, 600, 1200, 1800, 2400 and 3000.
  EXPECT_EQ(u.at("hourly").as_array().front().as_object().at("requests").as_int(), 6);
}

// Pages of rows join without a row repeated or lost, also where many rows
// share one stored time; the 20,000 newest alone count.
TEST_F(AccountView, OnlyTheNewestStoredMetersCount) {
  store->tx("g-1", [&](sql::Connection& c) {
    for (int i = 0; i < 20001; ++i) {
      // 1,001 rows share the oldest stored time but one.
      const double created = i == 0 ? 1.0 : (i <= 1001 ? 2.0 : 2.0 + i);
      c.execute("INSERT INTO pelmora_billing_outbox (id, tenant, payload, state, attempts, created) "
                "VALUES (:id, 'g-1', :payload, 'pending', 0, :created)",
                {{"id", "g-1.r." + std::to_string(i)},
                 {"payload", std::string(R"({"window_start":0,"requests":)") + (i == 0 ? "1000000" : "1") + "}"},
                 {"created", created}});
    }
  });
  // This row is newer than all the others. If the limit were applied before choosing the account,
  // it would take one of the 20,000 places and the total would be 19,999.
  meter(R"({"window_start":0,"requests":5})", 1e9, "g-2");  // another account's
  EXPECT_EQ(dump(usage("totals").as_object().at("requests")), "20000");
}

TEST_F(AccountView, SavingsArePricedAtTheWindowsStartAndUnpricedTokensRated) {
  // The synced price of 6.0 applies from time 5000, so it covers the windows at 6000 and 6600 but
  // not the one at 600.
  const pricing::PriceRow synced[] = {{"claude-sonnet-4-6", 6.0, 5000, 1}};
  prices.load_history(synced);
  // Before the synced price takes effect the built-in 3.0 holds.
  meter(R"({"window_start":600,"requests":1,"saved_tokens":1000000,"models":{"claude-sonnet-4-6":)"
        R"({"requests":1,"saved_tokens":1000000,"saved_cached_tokens":400000}},"_key":"a"})");
  meter(R"({"window_start":6000,"requests":1,"saved_tokens":1000000,"models":{"claude-sonnet-4-6":)"
        R"({"requests":1,"saved_tokens":1000000,"saved_cached_tokens":400000},"codex-auto-review":)"
        R"({"requests":3,"saved_tokens":500}},"_key":"a"})");
  meter(R"({"window_start":6600,"saved_tokens":9,"models":{},"_key":"b"})");
  const core::JsonObject u = view().at("usage").as_object();
  const core::JsonArray& w = u.at("windows").as_array();
  // Of 1,000,000 saved tokens, 400,000 were cached and count at a tenth of the price. At 3.0 per
  // million, 600,000 make 1.80 and the cached ones 0.12, together 1.92. At 6.0 the same tokens
  // make 3.84.
  EXPECT_EQ(dump(w[0].as_object().at("saved_usd")), "1.92");
  EXPECT_EQ(dump(w[1].as_object().at("saved_usd")), "3.84");
  // The model without a price contributes its 500 tokens here instead of an amount in dollars.
  EXPECT_EQ(dump(w[1].as_object().at("unpriced_saved_tokens")), "500");
  // The model with 3 requests comes before the one with 1.
  EXPECT_EQ(dump(w[1].as_object().at("models")), R"(["codex-auto-review","claude-sonnet-4-6"])");
  // No models: every saved token unpriced, and no model list.
  EXPECT_EQ(dump(w[2].as_object().at("saved_usd")), "0.0");
  EXPECT_EQ(dump(w[2].as_object().at("unpriced_saved_tokens")), "9");
  EXPECT_EQ(w[2].as_object().find("models"), nullptr);
  // The windows at 6000 and 6600 share the slot starting at 3600, and the second adds nothing in
  // dollars.
  EXPECT_EQ(dump(u.at("hourly").as_array().at(1).as_object().at("saved_usd")), "3.84");
  // Key a collects both priced windows, 1.92 + 3.84 = 5.76, and keeps the later start as its last
  // use.
  EXPECT_EQ(dump(u.at("by_key").as_array().at(0)),
            R"({"key":"a","requests":2,"input_tokens":0,"cached_tokens":0,"saved_tokens":2000000,)"
            R"("saved_usd":5.76,"last":6000})");
  // The highest rate among every model seen, the synced one without a time.
  EXPECT_EQ(dump(u.at("unpriced_rate")), R"({"model":"claude-sonnet-4-6","usd_per_mtok":6.0})");
}

TEST_F(AccountView, ManyModelNamesKeepTheHighestRate) {
  // Six meters bring more than 2,400 distinct model names, and the dearest is in the third alone.
  // It has to be found among them and kept while the later names are read.
  for (int round = 0; round < 6; ++round) {
    std::string models;
    for (int i = 0; i < 400; ++i) models += R"("odd-)" + std::to_string(round) + "-" + std::to_string(i) + R"(":{},)";
    const std::string priced = round == 2 ? R"("gpt-5.4-pro":{},)" : R"("claude-opus-4-6":{},)";
    // The names before it each end in a comma, so the "z-" member closes the list and keeps the
    // JSON valid.
    meter(R"({"window_start":0,"models":{)" + priced + models + R"("z-)" + std::to_string(round) + R"(":{}}})");
  }
  EXPECT_EQ(dump(usage("unpriced_rate")), R"({"model":"gpt-5.4-pro","usd_per_mtok":30.0})");
}

TEST_F(AccountView, KeysAndUseCasesRankWithTiesInOrderOfFirstSight) {
  meter(R"({"window_start":600,"requests":2,"_key":"old","use_cases":{"x":{"saved_tokens":5},"y":{"saved_tokens":9}}})");
  meter(R"({"window_start":0,"requests":2,"_key":"new","use_cases":{"z":{"saved_tokens":5,"requests":1}}})");
  meter(R"({"window_start":1200,"requests":1,"_key":"top"})");
  meter(R"({"window_start":1200,"requests":4,"_key":"top"})");
  meter(R"({"window_start":0,"requests":1})");  // no key: in totals only
  const core::JsonObject u = view().at("usage").as_object();
  std::string keys;
  for (const auto& k : u.at("by_key").as_array()) {
    keys += k.as_object().at("key").as_string() + ":" + dump(k.as_object().at("last")) + " ";
  }
  // The key "top" leads with 1 + 4 = 5 requests. The other two tie at 2, and "new" was stored
  // later, so it is read first and stays ahead even though its window starts earlier.
  EXPECT_EQ(keys, "top:1200 new:0 old:600 ");
  std::string cases;
  for (const auto& c : u.at("use_cases").as_array()) cases += c.as_object().at("use_case").as_string();
  // Use cases rank by saved tokens: y has 9, while z and x tie at 5 and z is read first. The one
  // request of z does not lift it above y.
  EXPECT_EQ(cases, "yzx");
  // The meter without a key belongs to nobody but still adds its request: 2 + 2 + 1 + 4 + 1.
  EXPECT_EQ(dump(u.at("totals").as_object().at("requests")), "10");
}

TEST(OutputSavings, ArmsMeasureOnlyWhenBothAreThickEnough) {
  struct Case {
    const char* arms;
    const char* measure;
  };
  // Each arm needs at least 12 requests, and the control arm some output to compare with. Saved
  // tokens round half to even: 1200 / 16 = 75 against 3201 / 32 = 100.03125 saves 400.5 over 16
  // requests, shown as 400, while 3203 gives 401.5, shown as 402. A shaped arm that writes more
  // than the control arm gives negative figures.
  const std::vector<Case> cases = {
      {R"({"shaped_requests":11,"shaped_output_tokens":1,"control_requests":12,"control_output_tokens":9})", "null"},
      {R"({"shaped_requests":12,"shaped_output_tokens":1,"control_requests":11,"control_output_tokens":9})", "null"},
      {R"({"shaped_requests":12,"shaped_output_tokens":1,"control_requests":12,"control_output_tokens":0})", "null"},
      {R"({"shaped_requests":12,"shaped_output_tokens":1200,"control_requests":12,"control_output_tokens":2400})",
       R"({"kind":"measured","reduction":0.5,"shaped_requests":12,"control_requests":12,"tokens_saved":1200})"},
      {R"({"shaped_requests":16,"shaped_output_tokens":1200,"control_requests":32,"control_output_tokens":3201})",
       R"({"kind":"measured","reduction":0.25023430178069356,"shaped_requests":16,"control_requests":32,)"
       R"("tokens_saved":400})"},
      {R"({"shaped_requests":16,"shaped_output_tokens":1200,"control_requests":32,"control_output_tokens":3203})",
       R"({"kind":"measured","reduction":0.25070246643771466,"shaped_requests":16,"control_requests":32,)"
       R"("tokens_saved":402})"},
      {R"({"shaped_requests":12,"shaped_output_tokens":3600,"control_requests":12.0,"control_output_tokens":2400})",
       R"({"kind":"measured","reduction":-0.5,"shaped_requests":12,"control_requests":12.0,"tokens_saved":-1200})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arms);
    // No measure comes back as an empty optional, which is compared here as the text "null".
    const auto measure = issuer::_output_savings(core::loads(c.arms).as_object());
    EXPECT_EQ(measure ? dump(core::Json(*measure)) : "null", c.measure);
  }
}

TEST_F(AccountView, TheAccountShowsItsPlanRowAndEarliestSignUp) {
  // The rows are given their times by hand. The first becomes 50, and the second is then the only
  // one not at 50 and becomes 10. The earlier sign-up is thus the one stored last, so choosing by
  // storage order would give the wrong address.
  store->tx("g-1", [&](sql::Connection& c) {
    store->audit(c, "g-1", "account.signup", core::Json::object({{"email", "late@b.c"}}).as_object());
    c.execute("UPDATE audit SET created = 50 WHERE action = 'account.signup'");
    store->audit(c, "g-1", "account.signup", core::Json::object({{"email", "early@b.c"}}).as_object());
    c.execute("UPDATE audit SET created = 10 WHERE action = 'account.signup' AND created <> 50");
  });
  // The fraction in paid_until is there to show that the view cuts it off: 1800000000.75 is shown
  // as 1800000000.
  store->engine().connect()->execute(
      "INSERT INTO pelmora_plans (tenant, plan, paid_until, allowance, used, credit, subscription, renewal, updated) "
      "VALUES ('g-1', 'pro', 1800000000.75, 75000000, 1200, 30, 'sub_1', 'active', 0)");
  const core::JsonObject account = view().at("account").as_object();
  EXPECT_EQ(dump(account.at("email")), R"("early@b.c")");
  EXPECT_EQ(dump(account.at("plan")), R"({"plan":"pro","credit":30,"paid_until":1800000000,"allowance":75000000,)"
                                      R"("used":1200,"renews":true,"renewal":"active"})");
  // The plan row stays and its subscription too; the changed renewal state alone turns renews to
  // false.
  store->engine().connect()->execute("UPDATE pelmora_plans SET renewal = 'cancelling'");
  // The earliest sign-up now has details that cannot be read. The email becomes null and does not
  // fall back to the address of the later sign-up.
  store->tx("g-1", [](sql::Connection& c) { c.execute("UPDATE audit SET details = 'not json' WHERE created = 10"); });
  const core::JsonObject later = view().at("account").as_object();
  EXPECT_TRUE(later.at("email").is_null());
  EXPECT_EQ(dump(later.at("plan").as_object().at("renews")), "false");
  store->tx("g-1", [](sql::Connection& c) {
    // These details are readable JSON, but the address is a lone surrogate, which no answer can
    // carry, so it shows as null too.
    c.execute(R"(UPDATE audit SET details = '{"email":"\ud800"}' WHERE created = 10)");
  });
  EXPECT_TRUE(view().at("account").as_object().at("email").is_null());
}

}  // namespace
