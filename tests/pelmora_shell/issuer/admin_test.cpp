// The operator console as the account service serves it, request by request
// through the application's route table on a loop of the test's own, over
// SQLite and PostgreSQL.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/webauth.hpp"
#include "support/database/test_database.hpp"
#include "support/environment.hpp"

namespace {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;
namespace issuer = pelmora_shell::issuer;
using core::Json;
using core::JsonObject;
using test_support::Backend;
using test_support::ScopedEnv;

// The quarter second is exact in binary and makes 1800000000250 whole milliseconds, the number the
// first comp's id has to carry. In UTC this is 08:00 on 2027-01-15, so a window that starts an
// hour earlier still falls on the same day.
constexpr double kNow = 1800000000.25;
constexpr double kDay = 86400;

// A reply reduced to what the tests compare. One whose body is not strict JSON keeps the default
// body here instead of failing the call.
struct Answer {
  int status = 0;
  std::string cache_control;
  Json body;
};

// Members are constructed before SetUp runs, so the environment overrides are in force by the time
// the app is created. They are destroyed in reverse order, which takes the app down before the
// store, database, clock and variables it was built on; app has to stay declared after them.
class AdminConsole : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(db, GetParam());
    store = std::make_shared<storage::Store>(db->url(), "", true, "", brindlecoast::service::storage_modules());
    issuer::AppOptions options;
    // The deleter does nothing because the clock is a member of the fixture and not heap memory;
    // the default one would call delete on it.
    options.clock = std::shared_ptr<const core::Clock>(&clock, [](const core::Clock*) {});  // the fixture's
    app = issuer::create_app(store, pelmora_shell::billing::Config{}, options);
  }

  // Passes a request to the app's handler without a socket and blocks until the answer is there.
  // An exception from the handler comes out of this call, which OneAccountInFull relies on. A
  // target such as "/admin/api/accounts?q=+A%40X+" is cut at the question mark: the path is
  // percent-decoded, the query is handed on still encoded.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::Request request;
    request.method = method;
    request.target = target;
    const auto q = target.find('?');
    request.raw_path = target.substr(0, q);
    request.path = net::percent_decode(request.raw_path);
    request.query = q == std::string::npos ? "" : target.substr(q + 1);
    for (auto& [k, v] : headers) request.headers.add(k, v);
    request.body = net::body_of(body);
    net::Response response;
    net::EventLoop loop(4);
    auto handler = app->handler();
    // The lambda object lives until the end of this statement, after run has returned, so what the
    // coroutine reaches through its captures stays valid while it is suspended.
    loop.run([&]() -> net::Task<void> { response = co_await handler(request); }());
    Answer out;
    out.status = response.status;
    out.cache_control = response.headers.get("cache-control");
    if (auto parsed = core::try_strict_loads(response.body)) out.body = *parsed;
    return out;
  }
  // As the operator "Op@X.com", whose session the factory's reader accepts.
  Answer op(const std::string& method, const std::string& target, const std::string& body = "",
            const std::string& content_type = "application/json") {
    std::vector<std::pair<std::string, std::string>> headers{{"cookie", "pelmora_session=" + cookie("Op@X.com")}};
    // An empty content type sends no header at all, a separate case in the guard test. Requests
    // other than POST go without one too.
    if (method == "POST" && !content_type.empty()) headers.emplace_back("content-type", content_type);
    return call(method, target, body, headers);
  }
  // Signs with the secret that the app finds in its environment and dates the cookie by the manual
  // clock, so its 3600 seconds do not run out while that clock stands still. The default tenant is
  // the one whose sessions a test later ends.
  std::string cookie(const std::string& email, const std::string& tenant = "g-op") {
    return pelmora_shell::webauth::issue_session(tenant, email, secret.value, 3600, clock.wall());
  }

  // create_tenant is given just the id, so the creation time is overwritten afterwards to give the
  // account the age a test needs. The email, if there is one, is written to the signup audit
  // entry, and the account search finds it from there.
  void tenant(const std::string& id, double created, std::optional<std::string> email = std::nullopt) {
    store->create_tenant(id);
    auto c = store->engine().connect();
    c->execute("UPDATE tenants SET created = :c WHERE id = :id", {{"c", created}, {"id", id}});
    if (email) {
      store->tx([&](sql::Connection& t) { store->audit(t, id, "account.signup", JsonObject{{"email", *email}}); });
    }
  }
  // Writes the plan straight into the table with no payment behind it, so the overview has no
  // ledgered amount to go by. A null renewal is stored as SQL NULL.
  void plans_row(const std::string& id, const std::string& plan, double paid_until, const char* renewal) {
    auto c = store->engine().connect();
    c->execute(
        "INSERT INTO pelmora_plans (tenant, plan, paid_until, allowance, used, credit, renewal, updated) "
        "VALUES (:t, :p, :u, 0, 0, 0, :r, 0)",
        {{"t", id}, {"p", plan}, {"u", paid_until}, {"r", renewal == nullptr ? sql::Value() : sql::Value(renewal)}});
  }
  // Queues a payload exactly as given, valid or not. The row's created is 0, yet the 7 and 30 day
  // figures count such windows, because they go by the window_start inside the payload.
  void window(const std::string& id, const std::string& tenant, const std::string& payload) {
    auto c = store->engine().connect();
    c->execute(
        "INSERT INTO pelmora_billing_outbox (id, tenant, payload, state, attempts, created) "
        "VALUES (:id, :t, :p, 'pending', 0, 0)",
        {{"id", id}, {"t", tenant}, {"p", payload}});
  }
  // Details of one action's entries in order of creation time, which is why tests take back() as
  // the latest.
  std::vector<Json> audit(const std::string& action) {
    auto c = store->engine().connect();
    std::vector<Json> out;
    for (const auto& row :
         c->execute("SELECT details FROM audit WHERE action = :a ORDER BY created", {{"a", action}}).rows) {
      out.push_back(core::loads(row.at(0).as_text()));
    }
    return out;
  }

  // value has to stay ahead of env, whose initializer reads it.
  struct Secret {
    std::string value = std::string(40, 's');
    ScopedEnv env{"PELMORA_SESSION_SECRET", value};
  } secret;
  ScopedEnv admins{"PELMORA_ADMIN_EMAILS", " Op@X.com ,,"};
  ScopedEnv notices{"PELMORA_NOTICES", "off"};
  ScopedEnv reconcile{"PELMORA_RECONCILE", "off"};
  // Unset even where the machine running the tests has a key, so the overview can be expected to
  // report mail_enabled as false.
  ScopedEnv resend{"PELMORA_RESEND_API_KEY", std::nullopt};
  // It moves only when told to, and no test here moves it, so ages and bounds are exact and two
  // comps fall in the same millisecond.
  core::ManualClock clock{kNow};
  std::optional<test_support::TestDatabase> db;
  std::shared_ptr<storage::Store> store;
  std::unique_ptr<issuer::App> app;
};

TEST_P(AdminConsole, OnlyListedOperatorsWithJsonPostsGetIn) {
  const std::string forbidden = R"({"error":{"type":"not_an_operator"}})";
  Answer a = call("GET", "/admin/api/me");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(core::dumps(a.body), forbidden);
  EXPECT_EQ(a.cache_control, "no-store");

  a = op("GET", "/admin/api/me");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(core::dumps(a.body), R"({"email":"op@x.com"})");
  EXPECT_EQ(a.cache_control, "no-store");
  for (const char* email : {"op@x.com", "OP@X.COM"}) {
    EXPECT_EQ(call("GET", "/admin/api/me", "", {{"cookie", "pelmora_session=" + cookie(email)}}).status, 200) << email;
  }
  EXPECT_EQ(call("GET", "/admin/api/me", "", {{"cookie", "pelmora_session=" + cookie("other@x.com")}}).status, 403);
  // Padding is trimmed from the entries of the list but not from a session's email, so the leading
  // space makes this a different address.
  EXPECT_EQ(call("GET", "/admin/api/me", "", {{"cookie", "pelmora_session=" + cookie(" op@x.com")}}).status, 403);

  // POSTs reach a handler only with a JSON content type, exactly cased.
  struct Case {
    const char* content_type;
    int status;
  };
  // "Plus" is not a product, so a 422 shows that the request got past the guard to the handler,
  // while nothing is granted. A parameter after the media type is accepted.
  for (const Case& c : std::vector<Case>{{"application/json; charset=utf-8", 422},
                                         {"application/json", 422},
                                         {"APPLICATION/JSON", 403},
                                         {"text/plain", 403},
                                         {"", 403}}) {
    a = op("POST", "/admin/api/grant", R"({"tenant":"t1","product":"Plus"})", c.content_type);
    EXPECT_EQ(a.status, c.status) << c.content_type;
    EXPECT_EQ(a.cache_control, "no-store");
  }
  // A GET is not held to a content type; the router refuses other methods
  // before the guard.
  EXPECT_EQ(op("GET", "/admin/api/accounts").status, 200);
  EXPECT_EQ(op("HEAD", "/admin/api/me").status, 200);
  EXPECT_EQ(op("POST", "/admin/api/me").status, 405);
  EXPECT_EQ(call("GET", "/admin/api/grant").status, 405);

  // The list is read at every request; a session ended everywhere no longer
  // counts.
  {
    // Nothing but separators and blanks means no operators. The override ends with the block, and
    // the next request is let in again.
    ScopedEnv none("PELMORA_ADMIN_EMAILS", " , ,");
    EXPECT_EQ(op("GET", "/admin/api/me").status, 403);
  }
  EXPECT_EQ(op("GET", "/admin/api/me").status, 200);
  // op() signs a new cookie for each call, so the refusal below covers even one minted after the
  // bump, at the same clock reading.
  app->sessions().bump("g-op");
  EXPECT_EQ(op("GET", "/admin/api/me").status, 403);
}

TEST_P(AdminConsole, CompsAndNotesAreAuditedWithTheOperator) {
  tenant("t1", kNow - 100, "a@x");
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const Answer a = op("POST", "/admin/api/grant", R"({"tenant":"t1","product":"payg"})");
    ASSERT_EQ(a.status, 200) << core::dumps(a.body);
    const std::string id = a.body.at("payment").as_string();
    EXPECT_EQ(id.substr(0, 5), "comp-");
    // "comp-" takes 5 characters and the time in milliseconds 13.
    EXPECT_EQ(id.size(), 18u);
    EXPECT_EQ(core::dumps(a.body), R"({"tenant":"t1","product":"payg","payment":")" + id + R"("})");
    ids.insert(id);
  }
  // The clock stood still: the second comp moved to the next millisecond.
  EXPECT_EQ(ids, (std::set<std::string>{"comp-1800000000250", "comp-1800000000251"}));
  // Two payg comps of 20000000 each.
  EXPECT_EQ(app->plans().row("t1").at("credit"), Json(40000000));
  const auto grants = audit("admin.grant");
  ASSERT_EQ(grants.size(), 2u);
  // by holds the normalised email, and a note that was not sent is recorded as empty text.
  EXPECT_EQ(core::dumps(grants[0]), R"({"product":"payg","payment":"comp-1800000000250","by":"op@x.com","note":""})");

  struct Refusal {
    const char* path;
    const char* body;
    int status;
    const char* answer;
  };
  const std::string products = "product must be one of plus, pro, max, payg";
  // The product is checked before the account: tenant "nope" gets 422 with product "x" but 404
  // with "pro". Account ids are matched exactly, so " t1" is unknown, and a note of nothing but
  // whitespace counts as missing.
  const std::vector<Refusal> refusals = {
      {"/admin/api/grant", R"({"tenant":"t1","product":"Plus"})", 422,
       R"({"error":{"type":"invalid","detail":"product must be one of plus, pro, max, payg"}})"},
      {"/admin/api/grant", R"({"tenant":"nope","product":"x"})", 422,
       R"({"error":{"type":"invalid","detail":"product must be one of plus, pro, max, payg"}})"},
      {"/admin/api/grant", R"({"tenant":"nope","product":"pro"})", 404, R"({"error":{"type":"unknown_account"}})"},
      {"/admin/api/grant", R"({"tenant":" t1","product":"pro"})", 404, R"({"error":{"type":"unknown_account"}})"},
      {"/admin/api/grant", "[1]", 422, R"({"error":{"type":"invalid","detail":"body must be a JSON object"}})"},
      {"/admin/api/note", R"({"tenant":"t1","note":" \t\n "})", 422,
       R"({"error":{"type":"invalid","detail":"note required"}})"},
      {"/admin/api/note", R"({"tenant":"nope","note":"x"})", 404, R"({"error":{"type":"unknown_account"}})"},
      {"/admin/api/allow-rebind", R"({"tenant":"nope"})", 404, R"({"error":{"type":"unknown_account"}})"},
  };
  for (const Refusal& r : refusals) {
    const Answer a = op("POST", r.path, r.body);
    EXPECT_EQ(a.status, r.status) << r.path << " " << r.body;
    EXPECT_EQ(core::dumps(a.body), r.answer) << r.path << " " << r.body;
  }
  EXPECT_EQ(op("POST", "/admin/api/note", "{").status, 422);
  // Spaces ahead of {} are valid JSON, so a body read in full would have been refused for its
  // product. The detail shows that this one, 70002 bytes long, was never taken as an object.
  EXPECT_EQ(op("POST", "/admin/api/grant", std::string(70000, ' ') + "{}").body.at("error").at("detail"),
            Json("body must be a JSON object"));

  const std::string long_note(400, 'n');
  ASSERT_EQ(op("POST", "/admin/api/grant", R"({"tenant":"t1","product":"pro","note":")" + long_note + R"("})").status,
            200);
  // A note that is too long is cut, not refused: the request is answered with 200 and the first
  // 300 of the 400 characters are kept.
  EXPECT_EQ(audit("admin.grant").back().at("note").as_string(), std::string(300, 'n'));
  const Answer noted = op("POST", "/admin/api/note", R"({"tenant":"t1","note":" hello ","extra":1})");
  EXPECT_EQ(core::dumps(noted.body), R"({"tenant":"t1"})");
  // The note is trimmed, and the unknown member "extra" is ignored instead of being stored.
  EXPECT_EQ(core::dumps(audit("admin.note").back()), R"({"note":"hello","by":"op@x.com"})");
  // A member that is not a text is read as Python shows it.
  EXPECT_EQ(op("POST", "/admin/api/note", R"({"tenant":"t1","note":[1,"a",null,1.5]})").status, 200);
  EXPECT_EQ(audit("admin.note").back().at("note").as_string(), "[1, 'a', None, 1.5]");

  const Answer rebind = op("POST", "/admin/api/allow-rebind", R"({"tenant":"t1"})");
  ASSERT_EQ(rebind.status, 200) << core::dumps(rebind.body);
  EXPECT_EQ(rebind.body.at("tenant"), Json("t1"));
  // One entry after two calls: the one refused for tenant "nope" left nothing in the audit.
  EXPECT_EQ(audit("account.rebind_allowed").size(), 1u);
}

TEST_P(AdminConsole, OverviewSumsMoneyPerCurrency) {
  tenant("t1", kNow - 3 * kDay, "a@x");
  plans_row("t1", "plus", kNow + 10 * kDay, "active");
  tenant("t2", kNow - 40 * kDay);
  plans_row("t2", "pro", kNow + 1, "cancelling");  // paying, not renewing
  tenant("t3", kNow - 1);
  plans_row("t3", "max", kNow, "active");  // paid until now: not paying

  Answer a = op("GET", "/admin/api/overview");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), 19u);
  // This is t1's plus at its list price, as no payment is in the ledger yet. t2 counts as paying
  // in the next check but adds nothing here, since its plan will not renew.
  EXPECT_EQ(core::dumps(a.body.at("mrr")), R"({"USD":500})");
  EXPECT_EQ(core::dumps(a.body.at("paying_by_plan")), R"({"plus":1,"pro":1})");
  EXPECT_EQ(a.body.at("traction").size(), 7u);
  EXPECT_EQ(a.body.at("billing_issues").size(), 11u);
  EXPECT_EQ(a.body.at("mail_enabled"), Json(false));

  app->plans().record_payment("pay_1", "t1", "plus", 49900, "INR", {.now = kNow - kDay});
  app->plans().refunded("pay_1", 10000);
  // An unledgered payg grant adds its list price; one whose payment is in the
  // ledger adds nothing.
  {
    auto c = store->engine().connect();
    // g1 names a payment the ledger lacks and has no amount, so it counts at the list price of 500
    // USD. g2 is already counted through pay_1, g3 brings its own 1234 INR, and g4 cannot be read
    // and is passed over.
    for (const auto& [id, tenant, details] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"g1", "t2", R"({"product": "payg", "payment": "pay_x"})"},
             {"g2", "t1", R"({"product": "plus", "payment": "pay_1"})"},
             {"g3", "t2", R"({"product": "payg", "currency": "INR", "amount": 1234})"},
             {"g4", "t2", "not json"}}) {
      c->execute(
          "INSERT INTO audit (id, tenant, action, details, created) VALUES (:id, :t, 'billing.grant', :d, :c)",
          {{"id", id}, {"t", tenant}, {"d", details}, {"c", kNow - 2 * kDay}});
    }
  }
  a = op("GET", "/admin/api/overview");
  // The amount t1 paid has replaced the list price, currency included, and the partial refund does
  // not lower it.
  EXPECT_EQ(core::dumps(a.body.at("mrr")), R"({"INR":49900})");
  // Revenue is net of refunds: 49900 - 10000 + 1234 from g3 = 41134 INR. The 500 USD is g1 alone.
  EXPECT_EQ(core::dumps(a.body.at("revenue_30d")), R"({"INR":41134,"USD":500})");
  EXPECT_EQ(core::dumps(a.body.at("refunds_30d")), R"({"INR":10000})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.body.as_object()) keys.push_back(k);
  // Objects keep their members in the order they were added, so this fixes the order of the answer
  // as well as its names.
  EXPECT_EQ(keys, (std::vector<std::string>{"now", "accounts", "traction", "paying_by_plan", "mrr", "revenue_30d",
                                            "refunds_30d", "active_7d", "active_1d", "saved_30d", "new_input_30d",
                                            "signups_by_day", "notices_30d", "unmatched_payments_30d",
                                            "billing_issues", "billing_owed", "open_disputes", "mail_enabled",
                                            "clients_7d"}));
  EXPECT_EQ(a.body.at("accounts"), Json(3));
  // t1 is three days old and t3 one second; t2, at 40 days, is outside the week.
  EXPECT_EQ(a.body.at("traction").at("new_7d"), Json(2));
}

TEST_P(AdminConsole, BillingAttentionCountsTheWorkThatNeedsAPerson) {
  auto& ledger = app->plans();
  ledger.queue_task("r1", "t1", "refund", {.amount = 100, .currency = "USD", .now = kNow - 40});
  ledger.queue_task("r2", "t1", "refund", {.amount = 100, .currency = "USD", .now = kNow - 30});
  ledger.queue_task("c1", "t1", "cancel_at_end", {.subscription = "sub_1", .now = kNow - 20});
  ledger.queue_task("r3", "t1", "refund", {.amount = 5, .currency = "INR", .now = kNow - 10});
  ledger.finish_task("r2", false, "declined", kNow - 5);
  // Twenty refusals move r3 from the due tasks to the failed ones. r2, refused once, stays due
  // beside r1, hence refund_due 2 and owed_failed 1 below.
  for (int i = 0; i < 20; ++i) ledger.finish_task("r3", false, "declined", kNow - 5);
  {
    auto c = store->engine().connect();
    int n = 0;
    // A refund attempt counts as failed when ok is false, 0 or missing, which gives the 3 expected
    // below. The one with ok true succeeded, [1] is not an object, and the last is exactly 30 days
    // old. The mismatch a millisecond inside that bound is counted.
    for (const auto& [action, details, created] : std::vector<std::tuple<std::string, std::string, double>>{
             {"billing.refund_attempt", R"({"ok": false})", kNow - 1},
             {"billing.refund_attempt", R"({"ok": 0})", kNow - 1},
             {"billing.refund_attempt", "{}", kNow - 1},
             {"billing.refund_attempt", R"({"ok": true})", kNow - 1},
             {"billing.refund_attempt", "[1]", kNow - 1},
             {"billing.refund_attempt", R"({"ok": false})", kNow - 30 * kDay},  // on the bound: outside
             {"billing.amount_mismatch", "{}", kNow - 30 * kDay + 0.001},
             {"billing.unmatched", "{}", kNow - 2},
             {"billing.cancel_attempt", R"({"ok": false})", kNow - 1}}) {
      c->execute("INSERT INTO audit (id, tenant, action, details, created) VALUES (:id, 't1', :a, :d, :c)",
                 {{"id", "e" + std::to_string(++n)}, {"a", action}, {"d", details}, {"c", created}});
    }
  }
  const Answer a = op("GET", "/admin/api/overview");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(core::dumps(a.body.at("billing_issues")),
            R"({"amount_mismatch_30d":1,"stale_charge_30d":0,"refund_due":2,"owed_failed":1,"refund_failed":1,)"
            R"("refund_failed_attempts_30d":3,"cancel_due":1,"open_disputes":0,"unmatched_30d":1,)"
            R"("unmatched_disputes_30d":0,"reconciled_30d":0})");
  std::vector<std::string> owed;
  for (const Json& task : a.body.at("billing_owed").as_array()) {
    owed.push_back(task.at("id").as_string());
    EXPECT_EQ(task.size(), 12u);
  }
  // The failed task leads although it was queued last; the others follow by age, queued 40, 30 and
  // 20 seconds ago.
  EXPECT_EQ(owed, (std::vector<std::string>{"r3", "r1", "r2", "c1"}));
  EXPECT_EQ(a.body.at("unmatched_payments_30d"), Json(1));
}

// Meter windows are stored as desktops sent them; whatever a window holds,
// the lists answer and count only the windows that are numbers throughout.
TEST_P(AdminConsole, HostileMeterWindowsAreSkippedNotFatal) {
  tenant("t1", kNow - 100, "a@x");
  const double start = kNow - 3600;
  // The text has to read back as the same double, because last_seen is compared with start
  // exactly.
  const std::string at = core::format_double(start);
  int n = 0;
  auto add = [&](const std::string& payload) { window("w" + std::to_string(++n), "t1", payload); };
  // Fractions are cut off: 100.9 counts as 100, and taking away the 40 cached tokens leaves the 60
  // of new input expected below.
  add(R"({"window_start":)" + at + R"(,"requests":2,"input_tokens":100.9,"cached_tokens":40,"saved_tokens":7})");
  // An empty object, null and empty text count as zero, so this window is kept and adds its one
  // request.
  add(R"({"window_start":)" + at + R"(,"requests":1,"input_tokens":{},"cached_tokens":null,"saved_tokens":""})");
  // A single bad count drops the whole window. true is not read as 1, and the last value is 2^63,
  // one more than a signed 64-bit integer can hold.
  for (const char* bad : {R"("abc")", "true", "[1]", "-5", "1e300", "NaN", "9223372036854775808"}) {
    add(R"({"window_start":)" + at + R"(,"requests":)" + bad + "}");
  }
  // The count is good but the start is not a usable time; if any of these were let in, its 5
  // requests would show in the total.
  for (const char* bad : {"1e20", "-1e20", R"("x")"}) add(R"({"window_start":)" + std::string(bad) + R"(,"requests":5})");
  add("not json");
  add("[1, 2]");
  // Only the top-level members count, the last of a repeated one, whatever
  // escapes spell its name; a payload the reader refuses anywhere is skipped.
  add(R"({"window_start":)" + at + R"(,"requests":"abc","requests":2})");
  add(R"({"window_start":)" + at + R"(,"re\u0071uests":4,"x":{"requests":100,"window_start":"x"}})");
  // Nested 1001 arrays deep, and the next one has a number cut short. Either would add 50 requests
  // if it were accepted.
  add(R"({"window_start":)" + at + R"(,"requests":50,"deep":)" + std::string(1001, '[') + std::string(1001, ']') + "}");
  add(R"({"window_start":)" + at + R"(,"requests":50,"x":1e})");

  // The query decodes to " A@X ", which finds a@x because it is trimmed and compared without
  // regard to case.
  Answer list = op("GET", "/admin/api/accounts?q=+A%40X+");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.at("accounts").size(), 1u);
  const Json& record = list.body.at("accounts").at(0);
  // 2 and 1 from the first two windows, 2 from the repeated member and 4 from the escaped name.
  EXPECT_EQ(record.at("requests_30d"), Json(9));
  EXPECT_EQ(record.at("new_input_30d"), Json(60));
  EXPECT_EQ(record.at("saved_30d"), Json(7));
  EXPECT_EQ(record.at("last_seen").to_double(), start);
  EXPECT_EQ(op("GET", "/admin/api/overview").status, 200);
  const Answer one = op("GET", "/admin/api/accounts/t1");
  ASSERT_EQ(one.status, 200);
  // Input is the full 100 here, with the cached tokens beside it, where the account list gives the
  // difference. None of the accepted windows has output_tokens, so that sum is 0.
  EXPECT_EQ(core::dumps(one.body.at("usage_by_day")),
            R"({"2027-01-15":{"requests":9,"input_tokens":100,"cached_tokens":40,"output_tokens":0,"saved_tokens":7}})");

  // Sums that would leave 64 bits stop at the largest count.
  for (int i = 0; i < 2000; ++i) {
    // Each window adds 2^53 - 1, so about 1024 of them reach the largest signed 64-bit value; 2000
    // would come to some 1.8e19.
    add(R"({"window_start":)" + at + R"(,"saved_tokens":9007199254740991})");
  }
  list = op("GET", "/admin/api/accounts");
  EXPECT_EQ(list.body.at("accounts").at(0).at("saved_30d"), Json(INT64_MAX));
}

// The outbox is read a page at a time: every window counts once, whatever
// page it falls in and however the tenants' windows are interleaved.
TEST_P(AdminConsole, WindowsAcrossManyPagesEachCountOnce) {
  constexpr int kWindows = 45001;
  for (const char* id : {"t0", "t1", "t2"}) tenant(id, kNow - 100);
  // An hour old and, below, ten days old: both lie within 30 days, but only this one within 7.
  const std::string recent =
      R"({"window_start":)" + core::format_double(kNow - 3600) + R"(,"requests":1,"input_tokens":2})";
  const std::string older =
      R"({"window_start":)" + core::format_double(kNow - 10 * kDay) + R"(,"requests":1,"input_tokens":2})";
  {
    auto c = store->engine().connect();
    // One recursive statement makes all the rows. g % 3 picks the tenant and an even g the recent
    // payload: g = 4 becomes w4, a recent window of t1.
    c->execute(
        "WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < :n) "
        "INSERT INTO pelmora_billing_outbox (id, tenant, payload, state, attempts, created) "
        "SELECT 'w' || g, 't' || (g % 3), CASE WHEN g % 2 = 0 THEN :recent ELSE :older END, 'pending', 0, 0 FROM s",
        {{"n", kWindows}, {"recent", recent}, {"older", older}});
  }
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> expected;  // all, recent
  for (int g = 1; g <= kWindows; ++g) {
    // These are the same two rules as in the SQL and have to change with it. t1 ends up with 15001
    // windows, t0 and t2 with 15000, and each of them with 7500 recent ones.
    auto& [all, week] = expected["t" + std::to_string(g % 3)];
    ++all;
    if (g % 2 == 0) ++week;
  }
  const Answer list = op("GET", "/admin/api/accounts");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.at("accounts").size(), 3u);
  for (const Json& record : list.body.at("accounts").as_array()) {
    const auto& [all, week] = expected.at(record.at("tenant").as_string());
    SCOPED_TRACE(record.at("tenant").as_string());
    EXPECT_EQ(record.at("requests_30d"), Json(all));
    EXPECT_EQ(record.at("new_input_30d"), Json(2 * all));
    EXPECT_EQ(record.at("new_input_7d"), Json(2 * week));
  }
  const Answer overview = op("GET", "/admin/api/overview");
  ASSERT_EQ(overview.status, 200);
  EXPECT_EQ(overview.body.at("new_input_30d"), Json(2 * kWindows));
}

TEST_P(AdminConsole, OneAccountInFull) {
  EXPECT_EQ(core::dumps(op("GET", "/admin/api/accounts/nope").body), R"({"error":{"type":"unknown_account"}})");
  tenant("t1", kNow - 100, "a@x");
  const Answer a = op("GET", "/admin/api/accounts/t1");
  ASSERT_EQ(a.status, 200);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.body.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"tenant", "created", "plan_row", "audit", "notices", "disputes", "clients",
                                            "usage_by_day"}));
  // An account that never had a plan keeps the member, as null.
  EXPECT_TRUE(a.body.at("plan_row").is_null());
  EXPECT_EQ(a.body.at("audit").at(0).at("action"), Json("account.signup"));

  // A lookup that fails for another reason than an unknown account is not
  // answered as one: it is left to the server's own error answer.
  {
    // With the table renamed, the account query fails as a database error. The block lets go of
    // this connection before the requests run.
    auto c = store->engine().connect();
    c->execute("ALTER TABLE tenants RENAME TO tenants_away");
  }
  // The handler's exception reaches the test through loop.run. Answering 404 here would pass a
  // broken database off as a mistyped account.
  EXPECT_THROW(op("GET", "/admin/api/accounts/t1"), std::exception);
  EXPECT_THROW(op("POST", "/admin/api/note", R"({"tenant":"t1","note":"x"})"), std::exception);
  auto c = store->engine().connect();
  c->execute("ALTER TABLE tenants_away RENAME TO tenants");
}

// 100 comps at once to one account, the clock standing still: each gets an
// id of its own, the credit grows by every one and each is audited.
TEST_P(AdminConsole, ConcurrentCompsEachGetTheirOwnId) {
  tenant("t1", kNow - 100, "a@x");
  constexpr int kComps = 100;
  // Sized up front, so that each task writes to a slot of its own and neither vector grows while
  // tasks refer into it.
  std::vector<net::Response> answers(kComps);
  std::vector<net::Request> requests(kComps);
  const std::string ck = cookie("op@x.com");
  for (auto& request : requests) {
    request.method = "POST";
    request.target = request.raw_path = request.path = "/admin/api/grant";
    request.headers.add("cookie", "pelmora_session=" + ck);
    request.headers.add("content-type", "application/json");
    request.body = net::body_of(R"({"tenant":"t1","product":"payg"})");
  }
  net::EventLoop loop(8);
  auto handler = app->handler();
  loop.run([&]() -> net::Task<void> {
    const net::Executor executor = co_await net::current_executor();
    for (int i = 0; i < kComps; ++i) {
      // i is captured by value because the loop moves on while the task is still running. The
      // outer task does not wait for the spawned ones, so the checks below depend on run returning
      // after they have all finished.
      net::spawn(
          executor, [&, i]() -> net::Task<void> { answers[i] = co_await handler(requests[i]); },
          [](std::exception_ptr) {});
    }
  }());
  std::set<std::string> ids;
  for (const auto& answer : answers) {
    ASSERT_EQ(answer.status, 200) << answer.body;
    ids.insert(core::loads(answer.body).at("payment").as_string());
  }
  // The set drops repeats, so 100 entries mean that no id was given out twice.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kComps));
  // 100 comps of 20000000 make 2000000000; an update lost between two of them would leave the
  // credit short.
  EXPECT_EQ(app->plans().row("t1").at("credit"), Json(static_cast<std::int64_t>(kComps) * 20000000));
  EXPECT_EQ(audit("admin.grant").size(), static_cast<std::size_t>(kComps));
}

// Runs the tests above once per backend, so the SQL written in the fixture and tests has to be
// valid in both SQLite and PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Databases, AdminConsole, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
