// Buying through the console, request by request through the account
// service's route table on a loop of the test's own, over SQLite and
// PostgreSQL, with the fake provider on loopback: the plan-change quote in
// each of its cases, the preview, the checkout's paths and refusals, and the
// confirmation, alone and racing the provider's webhook.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "pelmora_shell/issuer.hpp"
#include "pelmora_shell/issuer/checkout.hpp"
#include "pelmora_shell/webauth.hpp"
#include "support/database/test_database.hpp"
#include "support/environment.hpp"
#include "support/fake_razorpay/fake_razorpay.hpp"

namespace {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;
namespace issuer = pelmora_shell::issuer;
namespace plans = pelmora_shell::plans;
using core::Json;
using core::JsonObject;
using test_support::Backend;
using test_support::ScopedEnv;

// The quoting clock, and the end of a paid month after it as the ledger
// stores it.
constexpr double kNow = 1766000000;
// 1225600 seconds after kNow, a little over 14 days, so a month that ends here is partly used when
// a change is quoted and a refund comes out as a fraction.
constexpr double kMonthEnd = 1767225600;
constexpr double kDay = 86400;

// What the tests keep of a response. cache_control is optional so that a header that was not sent
// can be told from an empty one; several tests assert its absence.
struct Answer {
  int status = 0;
  std::optional<std::string> cache_control;
  std::string body;
  // Parses on request, since the body of a plain-text 500 is not JSON and must still be storable.
  Json json() const { return core::loads(body); }
};

// Each test gets a new fixture, with its own database, fake provider and app. The order of the
// members below matters: the environment and the clock are ready before SetUp builds the app, and
// destruction runs in reverse, so the app goes before the store, the store before the database,
// and all of them before the clock.
class Checkout : public ::testing::TestWithParam<Backend> {
 protected:
  // The store needs the database's URL and the app needs the store, which fixes this order. The
  // secrets set here are the ones the tests sign with: "ks" in confirm_body and "wh" for the
  // webhook. Changing one side alone turns the good signatures into refused ones.
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(db, GetParam());
    store = std::make_shared<storage::Store>(db->url(), "", true, "", brindlecoast::service::storage_modules());
    store->create_tenant("acme");
    store->create_tenant("bob");
    config.key_id = "rzp_k";
    config.key_secret = "ks";
    config.webhook_secret = "wh";
    app = make_app(config);
  }

  // Builds an app over the fixture's store. Tests call it again with another configuration to get
  // a second app that shares the rows but has different keys or a hosted page. Such an app must
  // not outlive the fixture, because it holds the fixture's clock without owning it.
  std::unique_ptr<issuer::App> make_app(pelmora_shell::billing::Config razorpay) {
    issuer::AppOptions options;
    // The deleter does nothing because the clock is a member of the fixture; an ordinary
    // shared_ptr would try to delete it.
    options.clock = std::shared_ptr<const core::Clock>(&clock, [](const core::Clock*) {});  // the fixture's
    return issuer::create_app(store, std::move(razorpay), options);
  }

  // The ledger of the app made in SetUp, also when a request went to another app. That works
  // because both apps read the same store.
  const plans::Plans& ledger() const { return app->plans(); }

  // Builds a request by hand, without a socket. "/checkout/preview?product=plus" gives the raw
  // path "/checkout/preview" and the query "product=plus". The query is left percent-encoded, so
  // decoding "%C4%B1nr" is up to the code under test. The host set here is what the origin in the
  // same-origin test matches.
  net::Request request(const std::string& method, const std::string& target, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
    net::Request r;
    r.method = method;
    r.target = target;
    // Without a '?' this is npos, and substr(0, npos) then takes the whole target as the path,
    // while the query becomes empty.
    const auto q = target.find('?');
    r.raw_path = target.substr(0, q);
    r.path = net::percent_decode(r.raw_path);
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    r.headers.add("host", "accounts.test");
    for (const auto& [k, v] : headers) r.headers.add(k, v);
    r.body = net::body_of(body);
    return r;
  }
  static Answer answer_of(const net::Response& response) {
    Answer out;
    out.status = response.status;
    // Asks find first so that a missing header stays nullopt.
    if (response.headers.find("cache-control")) out.cache_control = response.headers.get("cache-control");
    out.body = response.body;
    return out;
  }
  // Runs one request to its end on a loop of its own and returns the answer, so a caller can read
  // the database and the fake's recorded requests straight afterwards. With `on` left null the
  // request goes to the fixture's app.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}, issuer::App* on = nullptr) {
    net::Request r = request(method, target, body, headers);
    net::Response response;
    net::EventLoop loop(4);
    // The handler is fetched outside the coroutine and captured by reference. The closure is a
    // temporary, but it lives until the end of the full expression, which includes the run call,
    // so its captures stay valid while the coroutine is suspended.
    auto handler = (on ? on : app.get())->handler();
    // What leaves a handler is the server's plain 500.
    loop.run([&]() -> net::Task<void> {
      try {
        response = co_await handler(r);
      } catch (const std::exception&) {
        response = net::Response::text(500, "Internal Server Error");
      }
    }());
    return answer_of(response);
  }
  // As a@x.io of acme (or another account), from the console's own page.
  Answer as(const std::string& tenant, const std::string& method, const std::string& target,
            const std::string& body = "", issuer::App* on = nullptr) {
    // No origin header is added here. Posts without one are let in on the cookie alone, as the 200
    // answers in the checkout tests show.
    return call(method, target, body, {{"cookie", "pelmora_session=" + cookie(tenant)}}, on);
  }
  Answer acme(const std::string& method, const std::string& target, const std::string& body = "",
              issuer::App* on = nullptr) {
    return as("acme", method, target, body, on);
  }
  // Issues a session signed with the same secret that the fixture puts in the environment, valid
  // for 3600 seconds. The tenant in it decides whose plan and whose checkouts a request touches.
  std::string cookie(const std::string& tenant, const std::string& email = "a@x.io") {
    return pelmora_shell::webauth::issue_session(tenant, email, secret.value, 3600);
  }
  // Builds what the pop-up hands to the console after a payment, with a signature over the same
  // ids. Pass a subscription for a plan, or an empty subscription and an order for pay-as-you-go.
  std::string confirm_body(const std::string& payment, const std::string& subscription,
                           const std::string& order = "") {
    JsonObject body;
    body.set("razorpay_payment_id", payment);
    // An empty id is left out of the body instead of being sent as "", so a pay-as-you-go
    // confirmation carries no subscription member at all.
    if (!subscription.empty()) body.set("razorpay_subscription_id", subscription);
    if (!order.empty()) body.set("razorpay_order_id", order);
    body.set("razorpay_signature", test_support::sign_checkout("ks", payment, subscription, order));
    return core::dumps(Json(std::move(body)));
  }

  // The account's plan row as the payment path leaves it.
  void plan_row(const std::string& tenant, const char* plan, double paid_until, const char* subscription,
                const char* renewal, std::int64_t allowance = 25000000, std::int64_t used = 0) {
    // Writes the row directly, so a test can set up states such as "halted" without playing
    // through the payments that lead there. A null pointer becomes SQL NULL, which is how a plan
    // without a subscription is made: comped-plus has neither subscription nor renewal.
    auto c = store->engine().connect();
    c->execute(
        "INSERT INTO pelmora_plans (tenant, plan, paid_until, allowance, used, credit, subscription, renewal, "
        "updated) VALUES (:t, :p, :u, :a, :used, 0, :s, :r, 0)",
        {{"t", tenant},
         {"p", plan == nullptr ? sql::Value() : sql::Value(plan)},
         {"u", paid_until},
         {"a", allowance},
         {"used", used},
         {"s", subscription == nullptr ? sql::Value() : sql::Value(subscription)},
         {"r", renewal == nullptr ? sql::Value() : sql::Value(renewal)}});
  }
  // A month's charge of a subscription, made 30 days before its end.
  void charge(const std::string& payment, const std::string& tenant, const std::string& product,
              const std::string& subscription, std::int64_t amount, const std::string& currency,
              std::optional<double> period_end = kMonthEnd) {
    // The payment is dated 1764633600 whatever period_end is given, since `now` is taken from
    // kMonthEnd. Passing nullopt records a payment that does not say when its month ends, which
    // makes a quote fall back to the plan row.
    ledger().record_payment(payment, tenant, product, amount, currency,
                            {.subscription = subscription, .period_end = period_end, .now = kMonthEnd - 30 * kDay});
  }
  // For queries that yield one integer, such as count(*); the first value of the result is what
  // comes back.
  std::int64_t count(const std::string& query) {
    auto c = store->engine().connect();
    return c->execute(query).scalar().as_int();
  }
  // acme on max until after the month's end, an earlier change of
  // `earlier` intent authorised, and the downgrade sub_down started.
  void downgrade_waiting(const char* earlier) {
    // The row is paid until a day after kMonthEnd, while sub_down is given kMonthEnd as its start,
    // so the two dates cannot be mistaken for each other.
    plan_row("acme", "max", kMonthEnd + kDay, "sub_max", "active");
    // The fake holds sub_max and sub_old because confirming the downgrade posts a cancellation for
    // each of them. sub_down gets no object, as nothing here cancels it.
    fake.put("subscriptions", "sub_max", Json::object({{"status", "active"}}));
    fake.put("subscriptions", "sub_old", Json::object({{"status", "authenticated"}}));
    // Started nine seconds before sub_down, which makes it the earlier of two changes that both
    // replace sub_max.
    ledger().start_checkout("sub_old", "acme", "pro", "USD", earlier, {.replaces = "sub_max", .now = kNow - 9});
    // Authorised means that its customer has already confirmed it. Left alone, both it and
    // sub_down would go on to take the place of sub_max.
    ledger().set_checkout_state("sub_old", "authorized");
    ledger().start_checkout("sub_down", "acme", "plus", "USD", "downgrade",
                            {.replaces = "sub_max", .starts = kMonthEnd, .now = kNow});
  }
  // The cancel_at_cycle_end of each cancellation of `subscription` asked.
  std::vector<Json> cancellations(const std::string& subscription) const {
    // The list has one entry for each request, so comparing it with a one-element list checks the
    // number of cancellations and their kind together. A 0 asks the provider to cancel at once, a
    // 1 to cancel when the current billing cycle ends.
    std::vector<Json> out;
    for (const auto& r : posts_to("/v1/subscriptions/" + subscription + "/cancel")) {
      out.push_back(core::loads(r.body).at("cancel_at_cycle_end"));
    }
    return out;
  }
  // Matches the whole target, so posts to "/v1/subscriptions" do not include those to
  // "/v1/subscriptions/sub_max/cancel".
  std::vector<test_support::RecordedRequest> posts_to(const std::string& target) const {
    std::vector<test_support::RecordedRequest> out;
    for (const auto& r : fake.requests()) {
      if (r.method == "POST" && r.target == target) out.push_back(r);
    }
    return out;
  }

  // Keeps the value and its environment variable together. `value` has to be declared first
  // because the initialiser of `env` reads it.
  struct Secret {
    std::string value = std::string(40, 's');
    ScopedEnv env{"PELMORA_SESSION_SECRET", value};
  } secret;
  ScopedEnv notices{"PELMORA_NOTICES", "off"};
  ScopedEnv reconcile{"PELMORA_RECONCILE", "off"};
  ScopedEnv origin{"PELMORA_SITE_ORIGIN", std::nullopt};
  // Stands at kNow unless a test moves it, so quotes and the created times of checkouts can be
  // compared exactly. Sessions are a separate matter: the token made by hand below takes its
  // expiry from the system clock.
  core::ManualClock clock{kNow};
  test_support::FakeRazorpay fake;
  // Must follow `fake`, whose address it reads, and must be set before a test makes the app call
  // the provider.
  ScopedEnv api{"PELMORA_RAZORPAY_API", fake.api()};
  pelmora_shell::billing::Config config;
  // Empty until SetUp opens it for the backend in GetParam().
  std::optional<test_support::TestDatabase> db;
  std::shared_ptr<storage::Store> store;
  std::unique_ptr<issuer::App> app;
};

// ---- The quote ----------------------------------------------------------------------

TEST_P(Checkout, TheQuoteAnswersEachKindOfChange) {
  // acme: no row. live-*: a plan paid until the month's end plus a day.
  const double paid = kMonthEnd + kDay;
  // 1767312000, a day later than kMonthEnd, so the `starts` of a quote tells where it came from:
  // 1767225600 is the period of a recorded payment, 1767312000 the paid_until of the row.
  struct Account {
    const char* tenant;
    const char* plan;
    double paid_until;
    const char* subscription;
    const char* renewal;
  };
  // One account for each situation, so that no case depends on another. live-* pairs a live row
  // with a recorded payment, while unpaid-max and no-period-max lack the payment or its period
  // end. ended-pro is paid until exactly kNow and marks the boundary: a plan is live while
  // paid_until is later than now, not equal to it.
  const Account accounts[] = {
      {"live-pro", "pro", paid, "sub_pro", "active"},
      {"halted-pro", "pro", paid, "sub_h", "halted"},
      {"pending-pro", "pro", paid, "sub_p", "pending"},
      {"stopping-pro", "pro", paid, "sub_c", "cancelling"},
      {"live-plus", "plus", paid, "sub_plus", "active"},
      {"live-max", "max", paid, "sub_max", "active"},
      {"unpaid-max", "max", paid, "sub_new", "active"},
      {"no-period-max", "max", paid, "sub_np", "active"},
      {"comped-plus", "plus", paid, nullptr, nullptr},
      {"ended-pro", "pro", kNow, "sub_end", "cancelling"},
      {"gone-pro", "pro", kNow - 1, "sub_gone", "active"},
      {"odd-plan", "gold", paid, "sub_odd", "active"},
  };
  for (const Account& a : accounts) plan_row(a.tenant, a.plan, a.paid_until, a.subscription, a.renewal);
  // Amounts are in the currency's smallest unit, so 1000 USD is ten dollars and 49900 INR is 499
  // rupees. halted-pro, pending-pro and unpaid-max are left without a payment.
  charge("pay_pro", "live-pro", "pro", "sub_pro", 1000, "USD");
  charge("pay_c", "stopping-pro", "pro", "sub_c", 1000, "USD");
  // Paid in rupees; the upgrade is quoted in dollars, its refund in rupees.
  charge("pay_plus", "live-plus", "plus", "sub_plus", 49900, "INR");
  charge("pay_max", "live-max", "max", "sub_max", 2000, "USD");
  charge("pay_np", "no-period-max", "max", "sub_np", 2000, "USD", std::nullopt);
  // A payment of another subscription of the account is not its month.
  charge("pay_other", "live-max", "max", "sub_older", 2000, "USD", kMonthEnd + 5 * kDay);

  // The expected quote is the whole JSON text, so the order of the members and the form of the
  // numbers are checked along with the values.
  struct Case {
    const char* tenant;
    const char* product;
    const char* currency;
    std::string quote;
  };
  // Written with the library's own formatter so that it reads as dumps writes a double, with the
  // trailing ".0".
  const std::string paid_text = core::format_double(paid);
  const Case cases[] = {
      {"acme", "plus", "USD",
       R"({"current":null,"renewal":null,"replaces":null,"starts":null,"charge":500,"currency":"USD",)"
       R"("refund":null,"intent":"new"})"},
      {"acme", "plus", "INR",
       R"({"current":null,"renewal":null,"replaces":null,"starts":null,"charge":49900,"currency":"INR",)"
       R"("refund":null,"intent":"new"})"},
      {"live-pro", "payg", "USD",
       R"({"current":"pro","renewal":"active","replaces":null,"starts":null,"charge":500,"currency":"USD",)"
       R"("refund":null,"intent":"topup"})"},
      {"live-pro", "pro", "USD", R"({"error":"already_on_plan"})"},
      {"halted-pro", "pro", "INR", R"({"error":"already_on_plan"})"},
      {"pending-pro", "pro", "USD", R"({"error":"already_on_plan"})"},
      {"stopping-pro", "pro", "USD",
       R"({"current":"pro","renewal":"cancelling","replaces":"sub_c","starts":1767225600.0,"charge":0,)"
       R"("currency":"USD","refund":null,"intent":"resume"})"},
      // 49900 x (kMonthEnd - kNow) / 30 days, floored.
      {"live-plus", "max", "USD",
       R"({"current":"plus","renewal":"active","replaces":"sub_plus","starts":null,"charge":2000,)"
       R"("currency":"USD","refund":{"amount":23594,"currency":"INR"},"intent":"upgrade"})"},
      {"live-max", "plus", "INR",
       R"({"current":"max","renewal":"active","replaces":"sub_max","starts":1767225600.0,"charge":0,)"
       R"("currency":"INR","refund":null,"intent":"downgrade"})"},
      {"no-period-max", "pro", "USD",
       R"({"current":"max","renewal":"active","replaces":"sub_np","starts":)" + paid_text +
           R"(,"charge":0,"currency":"USD","refund":null,"intent":"downgrade"})"},
      {"unpaid-max", "plus", "USD",
       R"({"current":"max","renewal":"active","replaces":"sub_new","starts":)" + paid_text +
           R"(,"charge":0,"currency":"USD","refund":null,"intent":"downgrade"})"},
      {"comped-plus", "pro", "USD",
       R"({"current":"plus","renewal":null,"replaces":null,"starts":null,"charge":1000,"currency":"USD",)"
       R"("refund":null,"intent":"upgrade"})"},
      // Paid until exactly now, or before: no live plan, even for the same
      // plan and a row still naming its subscription.
      {"ended-pro", "pro", "USD",
       R"({"current":null,"renewal":"cancelling","replaces":null,"starts":null,"charge":1000,)"
       R"("currency":"USD","refund":null,"intent":"new"})"},
      {"gone-pro", "max", "USD",
       R"({"current":null,"renewal":"active","replaces":null,"starts":null,"charge":2000,"currency":"USD",)"
       R"("refund":null,"intent":"new"})"},
      {"odd-plan", "plus", "USD",
       R"({"current":null,"renewal":"active","replaces":null,"starts":null,"charge":500,"currency":"USD",)"
       R"("refund":null,"intent":"new"})"},
  };
  // Calls the quoting function directly, with the time as an argument, so neither a session nor
  // the routes play a part. The refund of live-plus works out as 49900 x 1225600 / 2592000 =
  // 23594.69, which is floored to 23594.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tenant) + " " + c.product + " " + c.currency);
    EXPECT_EQ(core::dumps(Json(issuer::plan_change(ledger(), c.tenant, c.product, c.currency, kNow))), c.quote);
  }
  // An upgrade whose subscription has no payment yet refunds nothing.
  const JsonObject unpaid = issuer::plan_change(ledger(), "unpaid-max", "max", "USD", kNow);
  // A missing payment does not make the held plan buyable again: the row alone is enough for the
  // refusal.
  EXPECT_EQ(unpaid.at("error"), Json("already_on_plan"));
  plan_row("unpaid-plus", "plus", paid, "sub_up", "active");
  const JsonObject up = issuer::plan_change(ledger(), "unpaid-plus", "pro", "USD", kNow);
  EXPECT_EQ(up.at("intent"), Json("upgrade"));
  // Compare live-plus above, which has the same kind of row and does get a refund; the recorded
  // payment makes the difference. The charge is the full price either way.
  EXPECT_EQ(up.at("refund"), Json());
  EXPECT_EQ(up.at("charge"), Json(1000));
  // An unknown product throws here instead of giving an error quote, so a caller has to check the
  // product first. The routes answer 422 for one.
  EXPECT_THROW(issuer::plan_change(ledger(), "acme", "gold", "USD", kNow), core::MissingKey);
}

TEST(CheckoutMembers, FalsyMembersTakeTheDefaultAndOthersTheirTextForm) {
  // Has one member for each kind of JSON value, falsy and not. The minus zero is there because it
  // equals zero and so has to count as falsy, although its text form would not be "0.0".
  const JsonObject body = core::loads(
      R"({"a":null,"b":false,"c":0,"d":0.0,"e":"","f":[],"g":{},"h":true,"i":1.0,"j":["pro"],"k":"inr",)"
      R"("l":-0.0,"m":{"x":1},"n":12})")
                              .as_object();
  // "D" is the default handed to member_or. The text forms are Python's: true becomes "True", 1.0
  // keeps its fraction and lists use single quotes. A wrong kind of value therefore turns into a
  // text that matches no product, and the checkout refuses it, while a falsy one counts as absent,
  // like the last entry.
  const std::pair<const char*, const char*> expected[] = {
      {"a", "D"},       {"b", "D"},        {"c", "D"},    {"d", "D"},       {"e", "D"},
      {"f", "D"},       {"g", "D"},        {"h", "True"}, {"i", "1.0"},     {"j", "['pro']"},
      {"k", "inr"},     {"l", "D"},        {"m", "{'x': 1}"}, {"n", "12"}, {"absent", "D"},
  };
  for (const auto& [name, text] : expected) EXPECT_EQ(issuer::member_or(body, name, "D"), text) << name;
}

// ---- The preview -----------------------------------------------------------------------

TEST_P(Checkout, ThePreviewQuotesForTheSignedInAccountAndRefusesWhatIsNoProduct) {
  // The door comes first: without a session there is no quote, and the 401 carries no
  // cache-control, unlike the quotes that follow.
  const Answer anonymous = call("GET", "/checkout/preview?product=plus");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, R"({"error":{"type":"unauthorized"}})");
  EXPECT_FALSE(anonymous.cache_control);

  const Answer rupees = acme("GET", "/checkout/preview?product=plus&currency=inr");
  EXPECT_EQ(rupees.status, 200);
  EXPECT_EQ(rupees.cache_control, "no-store");
  EXPECT_EQ(rupees.body,
            R"({"current":null,"renewal":null,"replaces":null,"starts":null,"charge":49900,"currency":"INR",)"
            R"("refund":null,"intent":"new"})");
  struct Case {
    const char* query;
    int status;
    const char* currency;  // of a 200
  };
  // A currency left out means USD, but an empty one is refused. The product has no default here,
  // so leaving it out is a 422, whereas the posted checkout takes a missing product as pro.
  // Product names are matched with their case, currencies without it.
  const Case cases[] = {
      {"product=plus", 200, "USD"},
      // The dotless i upper-cases to a plain I.
      {"product=plus&currency=%C4%B1nr", 200, "INR"},
      {"currency=usd&product=payg&product=plus", 200, "USD"},  // the last of a repeated name
      {"product=Pro", 422, nullptr},
      {"product=", 422, nullptr},
      {"currency=USD", 422, nullptr},
      {"product=plus&currency=EUR", 422, nullptr},
      {"product=plus&currency=", 422, nullptr},
      {"product=Pro&currency=EUR", 422, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer a = acme("GET", std::string("/checkout/preview?") + c.query);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a.json().at("currency"), Json(c.currency));
      EXPECT_EQ(a.cache_control, "no-store");
    } else {
      // The preview has a single error type for a bad product and a bad currency. The posted
      // checkout tells the two apart.
      EXPECT_EQ(a.body, R"({"error":{"type":"unknown_product"}})");
      EXPECT_FALSE(a.cache_control);
    }
  }
  // Added after the cases above, which needed an account without a plan to be quoted as new.
  // kMonthEnd is later than kNow, so this plan is live.
  plan_row("acme", "plus", kMonthEnd, "sub_plus", "active");
  const Answer refused = acme("GET", "/checkout/preview?product=plus");
  // A quote that refuses is still a 200 with the error as a plain text member, since the preview
  // passes the quote on as it is. Posting the same purchase gives a 409 with an error object.
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, R"({"error":"already_on_plan"})");
  EXPECT_EQ(refused.cache_control, "no-store");
  // Nothing was written, nothing asked of the provider.
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_checkouts"), 0);
  EXPECT_TRUE(fake.requests().empty());
}

// ---- The checkout ------------------------------------------------------------------------

TEST_P(Checkout, APlanChecksOutAsASubscriptionAndPayAsYouGoAsAnOrder) {
  // An empty object names neither product nor currency and so buys pro in dollars. The ids sub_1,
  // plan_1 and order_1 follow from each test having a new fake.
  const Answer plan = acme("POST", "/checkout", "{}");
  EXPECT_EQ(plan.status, 200);
  EXPECT_EQ(plan.cache_control, "no-store");
  EXPECT_EQ(plan.body,
            R"({"key":"rzp_k","name":"Pelmora","prefill":{"email":"a@x.io"},"notes":{"pelmora_tenant":"acme"},)"
            R"("mode":"subscription","subscription_id":"sub_1","description":"Pelmora Pro, monthly",)"
            R"("intent":"new","starts":null})");
  // The row is written before the customer has paid: it stands at "created" until a confirmation
  // or a webhook moves it. The confirmation later looks up the owner and the intent here.
  const Json row = ledger().checkout("sub_1");
  EXPECT_EQ(row.at("tenant"), Json("acme"));
  EXPECT_EQ(row.at("product"), Json("pro"));
  EXPECT_EQ(row.at("currency"), Json("USD"));
  EXPECT_EQ(row.at("intent"), Json("new"));
  EXPECT_EQ(row.at("state"), Json("created"));
  EXPECT_EQ(row.at("starts"), Json());
  EXPECT_EQ(row.at("created"), Json(kNow));
  // The provider's plan is remembered under product, price and currency, so a changed price would
  // make a new key and a new plan instead of billing the old amount.
  EXPECT_EQ(ledger().razorpay_plan("pro:1000:USD"), std::optional<std::string>("plan_1"));
  const Json subscription = *fake.object("subscriptions", "sub_1");
  EXPECT_EQ(subscription.at("plan_id"), Json("plan_1"));
  // Null because a new subscription starts at once; a downgrade passes a time here.
  EXPECT_EQ(subscription.at("start_at"), Json());

  const Answer order = acme("POST", "/checkout", R"({"product":"payg"})");
  EXPECT_EQ(order.status, 200);
  EXPECT_EQ(order.cache_control, "no-store");
  EXPECT_EQ(order.body,
            R"({"key":"rzp_k","name":"Pelmora","prefill":{"email":"a@x.io"},)"
            R"("notes":{"pelmora_tenant":"acme","pelmora_product":"payg"},"mode":"order","order_id":"order_1",)"
            R"("amount":500,"currency":"USD","description":"Pelmora Pay as you go — 20M optimized tokens",)"
            R"("intent":"topup"})");
  // Orders are kept apart from the subscription checkouts, which is why pay-as-you-go does not
  // show up in the counts of pelmora_checkouts.
  const Json recorded = ledger().order(std::string("order_1"));
  EXPECT_EQ(recorded.at("tenant"), Json("acme"));
  EXPECT_EQ(recorded.at("amount"), Json(500));

  // A session without an e-mail address prefills an empty one; rupees in
  // any case, the dotless i too.
  const std::string bare = pelmora_shell::webauth::_b64url(R"({"t":"bob","exp":)" +
                                                           std::to_string(static_cast<long>(core::system_clock().wall()) + 3600) + "}");
  // The signature is taken over the encoded payload, not over the JSON inside it, and the two are
  // joined by a dot. It is put together by hand because issue_session takes an e-mail address and
  // this payload has none.
  const std::string token = bare + "." + pelmora_shell::webauth::_b64url(core::hmac_sha256(secret.value, bare));
  const Answer rupees = call("POST", "/checkout", "{\"product\":\"payg\",\"currency\":\"\xc4\xb1nr\"}",
                             {{"cookie", "pelmora_session=" + token}});
  ASSERT_EQ(rupees.status, 200) << rupees.body;
  // The member is present and empty, so the page can read it without checking whether it exists.
  EXPECT_EQ(rupees.json().at("prefill"), Json::object({{"email", ""}}));
  EXPECT_EQ(rupees.json().at("amount"), Json(49900));
  EXPECT_EQ(rupees.json().at("currency"), Json("INR"));
  EXPECT_EQ(ledger().order(std::string("order_2")).at("currency"), Json("INR"));
}

TEST_P(Checkout, ADowngradeStartsAtTheEndOfThePaidMonth) {
  plan_row("acme", "max", kMonthEnd + kDay, "sub_max", "active");
  // The fraction shows the rounding. The quote and the ledger keep 1767225600.75, and the provider
  // gets 1767225600; rounding to the nearest second would give 1767225601. The row's paid_until is
  // a day later, so the start has to come from the payment.
  charge("pay_max", "acme", "max", "sub_max", 2000, "USD", kMonthEnd + 0.75);
  const Answer down = acme("POST", "/checkout", R"({"product":"plus","currency":"USD"})");
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(down.json().at("intent"), Json("downgrade"));
  EXPECT_EQ(down.json().at("starts"), Json(kMonthEnd + 0.75));
  const Json row = ledger().checkout("sub_1");
  EXPECT_EQ(row.at("intent"), Json("downgrade"));
  EXPECT_EQ(row.at("replaces"), Json("sub_max"));
  EXPECT_EQ(row.at("starts"), Json(kMonthEnd + 0.75));
  // The provider's subscription starts then, in whole seconds.
  EXPECT_EQ(fake.object("subscriptions", "sub_1")->at("start_at"), Json(static_cast<std::int64_t>(kMonthEnd)));
  EXPECT_EQ(ledger().razorpay_plan("plus:500:USD"), std::optional<std::string>("plan_1"));
}

TEST_P(Checkout, TheBodyIsReadAsTheConsoleSendsItAndWhatIsNotUnderstoodMeansPro) {
  // Spaces after the closing brace leave the JSON valid, so the two bodies differ in length alone.
  // At 1024 bytes the body is read and means payg; at 1025 it is not understood and means pro.
  std::string exact = R"({"product":"payg"})";
  exact.resize(1024, ' ');
  std::string over = R"({"product":"payg"})";
  over.resize(1025, ' ');
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string meant;  // the error type, or the description of a success
  };
  // A body that cannot be read as an object falls back to pro in dollars, but a readable one with
  // a wrong value is refused. When both members are wrong the product is reported, so it is
  // checked before the currency.
  const Case cases[] = {
      {"empty", "", 200, "Pelmora Pro, monthly"},
      {"over the limit", over, 200, "Pelmora Pro, monthly"},
      {"an array", R"(["payg"])", 200, "Pelmora Pro, monthly"},
      {"not JSON", "product=payg", 200, "Pelmora Pro, monthly"},
      {"falsy members", R"({"product":false,"currency":0})", 200, "Pelmora Pro, monthly"},
      {"the limit exactly", exact, 200, "Pelmora Pay as you go \xe2\x80\x94 20M optimized tokens"},
      {"a capital letter", R"({"product":"Pro"})", 422, "unknown_product"},
      {"not a text", R"({"product":true})", 422, "unknown_product"},
      {"a currency outside", R"({"currency":"eur"})", 422, "unknown_currency"},
      {"a currency of another kind", R"({"currency":1.0})", 422, "unknown_currency"},
      {"both wrong", R"({"product":"gold","currency":"EUR"})", 422, "unknown_product"},
  };
  // The cases share one account. A checkout that is merely started does not change the plan row,
  // so each pro case is again a new purchase, and the five of them stay below the daily limit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = acme("POST", "/checkout", c.body);
    // Has to be an ASSERT: after an unexpected status, parsing the body or reading its members
    // could throw and hide the real cause.
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.json().at("description"), Json(c.meant));
      EXPECT_EQ(a.json().at("mode"), Json(c.meant.find("monthly") != std::string::npos ? "subscription" : "order"));
    } else {
      EXPECT_EQ(a.body, R"({"error":{"type":")" + c.meant + R"("}})");
      EXPECT_FALSE(a.cache_control);
    }
  }
  // Every plan checkout was of pro in dollars, on the one cached plan.
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_checkouts WHERE product = 'pro' AND currency = 'USD'"), 5);
  // Five checkouts made a single plan at the provider, since the first one stored its id in the
  // ledger and the others found it there.
  EXPECT_EQ(posts_to("/v1/plans").size(), 1u);
}

TEST_P(Checkout, TheDoorAndTheConfigurationDecideBeforeAnythingIsQuoted) {
  // The account holds pro, so quoting pro would refuse it with a 409. The hosted page below
  // answers 200 for pro all the same, which shows that the configuration is looked at before the
  // quote.
  plan_row("acme", "pro", kMonthEnd, "sub_pro", "active");
  const Answer anonymous = call("POST", "/checkout", R"({"product":"payg"})");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_FALSE(anonymous.cache_control);
  // The cookie is valid here; the foreign origin alone leads to the 401, the same answer as having
  // no session.
  const Answer foreign = call("POST", "/checkout", R"({"product":"payg"})",
                              {{"cookie", "pelmora_session=" + cookie("acme")}, {"origin", "https://elsewhere.test"}});
  EXPECT_EQ(foreign.status, 401);
  EXPECT_EQ(foreign.body, R"({"error":{"type":"unauthorized"}})");
  // This origin's host matches the host header that request() sets.
  const Answer same = call("POST", "/checkout", R"({"product":"payg"})",
                           {{"cookie", "pelmora_session=" + cookie("acme")}, {"origin", "https://accounts.test"}});
  EXPECT_EQ(same.status, 200);

  // Without a key secret the app cannot create subscriptions or orders, so it sends the customer
  // to the hosted page, the same one for each product.
  pelmora_shell::billing::Config page;
  page.key_id = "rzp_k";  // no secret: the API cannot be used
  page.page_url = "https://pay.example/pelmora";
  auto hosted = make_app(page);
  for (const char* body : {R"({"product":"payg"})", R"({"product":"pro"})", R"({"product":"max"})"}) {
    const Answer a = acme("POST", "/checkout", body, hosted.get());
    EXPECT_EQ(a.status, 200) << body;
    EXPECT_EQ(a.body, R"({"mode":"page","url":"https://pay.example/pelmora"})");
    EXPECT_EQ(a.cache_control, "no-store");
  }
  // The currency is checked even when the answer would be the hosted page, so validation comes
  // before the choice between page and API.
  EXPECT_EQ(acme("POST", "/checkout", R"({"currency":"EUR"})", hosted.get()).status, 422);
  // With neither keys nor a page there is nothing to offer, hence the 503.
  auto closed = make_app(pelmora_shell::billing::Config{});
  const Answer unavailable = acme("POST", "/checkout", "{}", closed.get());
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, R"({"error":{"type":"checkout_unavailable"}})");
  EXPECT_FALSE(unavailable.cache_control);
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_checkouts"), 0);
  // The order of the same-origin post; the refused posts and those to the other two apps added
  // none.
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_orders"), 1);
  EXPECT_EQ(fake.requests().size(), 1u);  // the one order of the same-origin post
}

TEST_P(Checkout, TheHeldPlanIsRefusedBeforeTheDailyLimitWhichCountsEveryRecentCheckout) {
  plan_row("acme", "pro", kMonthEnd, "sub_pro", "active");
  // The window is the last 86400 seconds. Number 0 is made 86401 seconds before kNow and falls
  // out; numbers 1 to 9 are made 86399 to 86391 seconds before it and count.
  for (int i = 0; i < 10; ++i) {
    const double created = i == 0 ? kNow - kDay - 1 : kNow - kDay + i;  // the first one outside the window
    ledger().start_checkout("sub_old" + std::to_string(i), "acme", "max", "USD", "upgrade",
                            {.replaces = "sub_pro", .now = created});
  }
  // Withdrawing a checkout does not give its place back, so starting and dropping changes uses up
  // the day's allowance as well.
  ledger().set_checkout_state("sub_old5", "withdrawn");
  // Refused as already held, and without a row of its own; otherwise the next request would be the
  // eleventh and not the tenth.
  const Answer held = acme("POST", "/checkout", R"({"product":"pro"})");
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(held.body, R"({"error":{"type":"already_on_plan"}})");
  EXPECT_EQ(held.cache_control, "no-store");
  // Nine in the window (a withdrawn one among them): the tenth proceeds.
  const Answer tenth = acme("POST", "/checkout", R"({"product":"max"})");
  ASSERT_EQ(tenth.status, 200) << tenth.body;
  EXPECT_EQ(tenth.json().at("intent"), Json("upgrade"));
  // The new checkout names the subscription it takes over from.
  EXPECT_EQ(ledger().checkout("sub_1").at("replaces"), Json("sub_pro"));
  // The checkout just made was the tenth in the window, so the limit now refuses. The rule is that
  // a plan checkout proceeds while fewer than ten are counted.
  const Answer eleventh = acme("POST", "/checkout", R"({"product":"max"})");
  EXPECT_EQ(eleventh.status, 429);
  EXPECT_EQ(eleventh.body, R"({"error":{"type":"too_many_checkouts"}})");
  EXPECT_EQ(eleventh.cache_control, "no-store");
  // Pay-as-you-go writes an order and no checkout row, so the limit does not hold it back.
  EXPECT_EQ(acme("POST", "/checkout", R"({"product":"payg"})").status, 200);
  // Another account has its own count.
  EXPECT_EQ(as("bob", "POST", "/checkout", R"({"product":"max"})").status, 200);
}

TEST_P(Checkout, AProviderThatRefusesOrAnswersNonsenseLeavesNothingRecorded) {
  // Scripted replies are used up in order for each path. This one meets the first payg post, and
  // the garbage scripted further down meets the second.
  fake.script("/v1/orders", test_support::FakeReply::json(400, Json::object({{"error", "no"}})));
  fake.script("/v1/plans", test_support::FakeReply::json(500, Json::object({{"error", "down"}})));
  // The plan of max exists at the provider and is remembered in the ledger, so that checkout skips
  // the creation of a plan and gets as far as the scripted refusal of its subscription. Without
  // this pair it would stop to create a plan first.
  fake.put("plans", "plan_max", Json::object({{"id", "plan_max"}}));
  ledger().remember_razorpay_plan("max:2000:USD", "plan_max");
  fake.script("/v1/subscriptions", test_support::FakeReply::json(400, Json::object({{"error", "no"}})));
  test_support::FakeReply garbage;
  garbage.chunks = {{"<html>not json</html>"}};
  fake.script("/v1/orders", garbage);
  // One product for each place where the provider can refuse: the order, the plan and the
  // subscription. The customer sees the same 503 for all three.
  for (const char* body : {R"({"product":"payg"})", R"({"product":"pro"})", R"({"product":"max"})"}) {
    const Answer a = acme("POST", "/checkout", body);
    EXPECT_EQ(a.status, 503) << body;
    EXPECT_EQ(a.body, R"({"error":{"type":"checkout_unavailable"}})");
    EXPECT_FALSE(a.cache_control);
  }
  // A success whose body is not JSON is a failure of the exchange.
  EXPECT_EQ(acme("POST", "/checkout", R"({"product":"payg"})").status, 500);
  // The provider is asked first and the ledger is written after it has agreed, so a failure on the
  // way leaves no row without a counterpart.
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_checkouts"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_orders"), 0);
  // A failed creation is not remembered, so the next checkout of pro asks for the plan again.
  EXPECT_FALSE(ledger().razorpay_plan("pro:1000:USD"));
}

// ---- The confirmation --------------------------------------------------------------------------

TEST_P(Checkout, TheConfirmationChecksThePopUpsSignatureAndTheCheckoutsOwner) {
  // Two checkouts alike except for their owner, so that a different answer for sub_bob can come
  // from ownership alone.
  ledger().start_checkout("sub_1", "acme", "pro", "USD", "new", {.now = kNow});
  ledger().start_checkout("sub_bob", "bob", "pro", "USD", "new", {.now = kNow});
  const std::string good = confirm_body("pay_1", "sub_1");
  EXPECT_EQ(call("POST", "/checkout/confirm", good).status, 401);
  EXPECT_FALSE(call("POST", "/checkout/confirm", good).cache_control);

  // The same hexadecimal digits in capitals. The signature is compared as text, so the case
  // counts.
  std::string upper = test_support::sign_checkout("ks", "pay_1", "sub_1");
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Spaces after the opening brace keep both the JSON and its signature good, so the refusal can
  // come from the size alone.
  std::string padded = good;
  padded.insert(1, std::string(2048, ' '));
  // When both ids are sent the subscription decides what must have been signed, so a signature
  // over the order does not count. The counterpart further down, signed over the subscription, is
  // accepted.
  const std::string both = core::dumps(Json::object({{"razorpay_payment_id", "pay_1"},
                                                     {"razorpay_subscription_id", "sub_1"},
                                                     {"razorpay_order_id", "order_9"},
                                                     {"razorpay_signature",
                                                      test_support::sign_checkout("ks", "pay_1", "", "order_9")}}));
  const std::pair<const char*, std::string> refused[] = {
      {"no signature", R"({"razorpay_payment_id":"pay_1","razorpay_subscription_id":"sub_1"})"},
      {"empty signature", R"({"razorpay_payment_id":"pay_1","razorpay_subscription_id":"sub_1",)"
                          R"("razorpay_signature":""})"},
      {"upper-case signature", R"({"razorpay_payment_id":"pay_1","razorpay_subscription_id":"sub_1",)"
                               R"("razorpay_signature":")" + upper + R"("})"},
      {"over the limit", padded},
      {"no ids", R"({"razorpay_payment_id":"pay_1"})"},
      {"both ids, signed as an order", both},
      {"another secret", R"({"razorpay_payment_id":"pay_1","razorpay_subscription_id":"sub_1",)"
                         R"("razorpay_signature":")" + test_support::sign_checkout("kx", "pay_1", "sub_1") + R"("})"},
  };
  // Each refusal gives the same answer, which does not tell the caller what was wrong with the
  // body.
  for (const auto& [name, body] : refused) {
    const Answer a = acme("POST", "/checkout/confirm", body);
    EXPECT_EQ(a.status, 400) << name;
    EXPECT_EQ(a.body, R"({"error":{"type":"invalid_signature"}})") << name;
    EXPECT_EQ(a.cache_control, "no-store") << name;
  }
  // The signature is checked before the ledger is changed, so none of the refused bodies moved the
  // checkout.
  EXPECT_EQ(ledger().checkout("sub_1").at("state"), Json("created"));

  // Another account's checkout, and one never made: unknown, left alone.
  for (const char* subscription : {"sub_bob", "sub_none"}) {
    // The signature is right in both rounds, so the 404 comes from looking up the checkout.
    // Another account's checkout and a missing one get the same answer.
    const Answer a = acme("POST", "/checkout/confirm", confirm_body("pay_2", subscription));
    EXPECT_EQ(a.status, 404) << subscription;
    EXPECT_EQ(a.body, R"({"error":{"type":"unknown_checkout"}})");
    EXPECT_EQ(a.cache_control, "no-store");
  }
  EXPECT_EQ(ledger().checkout("sub_bob").at("state"), Json("created"));

  // Confirmed twice: the same answer, one move.
  for (int i = 0; i < 2; ++i) {
    // The pop-up's message may be sent again, so a repeat has to succeed. The second round finds
    // the checkout authorised and reports the same intent.
    const Answer a = acme("POST", "/checkout/confirm", good);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"confirmed":true,"intent":"new"})");
    EXPECT_EQ(a.cache_control, "no-store");
  }
  EXPECT_EQ(ledger().checkout("sub_1").at("state"), Json("authorized"));
  // Both ids, signed in the subscription's form.
  const std::string both_good = core::dumps(Json::object(
      {{"razorpay_payment_id", "pay_1"}, {"razorpay_subscription_id", "sub_1"}, {"razorpay_order_id", "order_9"},
       {"razorpay_signature", test_support::sign_checkout("ks", "pay_1", "sub_1")}}));
  EXPECT_EQ(acme("POST", "/checkout/confirm", both_good).status, 200);
  // A checkout the webhook already charged keeps its state and intent.
  ledger().start_checkout("sub_up", "acme", "max", "USD", "upgrade", {.now = kNow});
  // "charged" is further along than "authorized". A confirmation arriving after the webhook must
  // not move the state back, but it still answers with the stored intent.
  ledger().set_checkout_state("sub_up", "charged");
  EXPECT_EQ(acme("POST", "/checkout/confirm", confirm_body("pay_3", "sub_up")).body,
            R"({"confirmed":true,"intent":"upgrade"})");
  EXPECT_EQ(ledger().checkout("sub_up").at("state"), Json("charged"));
  // Pay-as-you-go: the order form of the signature; the ledger is not read.
  const Answer topup = acme("POST", "/checkout/confirm", confirm_body("pay_4", "", "order_unknown"));
  // The order id was never recorded and is still confirmed: for an order the signature is all that
  // is checked, and the intent is fixed as topup.
  EXPECT_EQ(topup.body, R"({"confirmed":true,"intent":"topup"})");
  EXPECT_EQ(topup.cache_control, "no-store");
  // None of these confirmations replaced a subscription or had an earlier change to withdraw, so
  // there was nothing to cancel at the provider.
  EXPECT_TRUE(fake.requests().empty());

  // Without a key secret nothing confirms.
  pelmora_shell::billing::Config page;
  // With the key secret left empty, even the body that was accepted just above is refused.
  page.page_url = "https://pay.example/pelmora";
  auto hosted = make_app(page);
  EXPECT_EQ(acme("POST", "/checkout/confirm", confirm_body("pay_4", "", "order_unknown"), hosted.get()).status, 400);
}

TEST_P(Checkout, ConfirmingADowngradeWithdrawsTheEarlierChangeAndStopsTheOldPlanAtItsEnd) {
  // The earlier change is a downgrade here and a resume in the next test, so both kinds are seen
  // to be withdrawn.
  downgrade_waiting("downgrade");
  const Answer a = acme("POST", "/checkout/confirm", confirm_body("pay_d", "sub_down"));
  EXPECT_EQ(a.body, R"({"confirmed":true,"intent":"downgrade"})");
  EXPECT_EQ(ledger().checkout("sub_down").at("state"), Json("authorized"));
  EXPECT_EQ(ledger().checkout("sub_old").at("state"), Json("withdrawn"));
  // The two cancellations differ on purpose. The earlier change is dropped at once because it must
  // not start, while sub_max is stopped at the end of its cycle because the customer has paid for
  // the rest of the month.
  EXPECT_EQ(cancellations("sub_old"), std::vector<Json>{Json(0)});
  EXPECT_EQ(cancellations("sub_max"), std::vector<Json>{Json(1)});
}

// Fifty confirmations of one downgrade at once, racing the provider's
// webhook for its authorisation: one move, one withdrawal of the earlier
// change, one stop at the end of the old plan's period, and every
// confirmation told it was the downgrade.
TEST_P(Checkout, ConcurrentConfirmationsRacingTheWebhookActOnce) {
  // The state at the start: sub_down is "created", sub_old is "authorized" and sub_max is running.
  // The confirmations and the webhook can each move sub_down, so whichever comes first has to be
  // the one whose effects count.
  downgrade_waiting("resume");
  const std::string hook =
      R"({"event":"subscription.authenticated","created_at":1766000000,"payload":{"subscription":{"entity":)"
      R"({"id":"sub_down"}}}})";
  const std::string confirmation = confirm_body("pay_d", "sub_down");
  const std::string session = "pelmora_session=" + cookie("acme");

  constexpr int kConfirmations = 50;
  std::vector<net::Request> requests;
  requests.reserve(kConfirmations + 1);
  for (int i = 0; i < kConfirmations; ++i) {
    requests.push_back(request("POST", "/checkout/confirm", confirmation, {{"cookie", session}}));
    // The webhook goes in after confirmation 25, at index 26, so there are confirmations queued on
    // both sides of it.
    if (i == kConfirmations / 2) {
      requests.push_back(request("POST", "/billing/razorpay", hook,
                                 {{"x-razorpay-signature", test_support::sign_webhook("wh", hook)},
                                  {"x-razorpay-event-id", "evt_auth"}}));
    }
  }
  // Sized before the tasks start. Each task writes its own element and the vector does not grow,
  // so the writes need no lock.
  std::vector<net::Response> responses(requests.size());
  // The tasks may finish at the same time, which a plain int would not count reliably.
  std::atomic<int> finished{0};
  {
    // The loop has a scope of its own so that it is gone before the responses are read. The tasks
    // refer to locals of the test, which therefore have to be declared outside this block.
    net::EventLoop loop(16);
    auto handler = app->handler();
    loop.run([&]() -> net::Task<void> {
      const net::Executor executor = co_await net::current_executor();
      for (std::size_t i = 0; i < requests.size(); ++i) {
        // Starts the tasks without waiting for each in turn, which lets the requests overlap. `i`
        // is captured by value because the loop moves on while the tasks run.
        net::spawn(
            executor,
            [&, i]() -> net::Task<void> {
              responses[i] = co_await handler(requests[i]);
              // Reached when the handler has returned normally. An exception goes to the empty
              // error handler instead and leaves the count short, which the assertion below
              // reports.
              ++finished;
            },
            [](std::exception_ptr) {});
      }
    }());
  }
  // Stops the test if a request did not finish, since its response would still be the default one.
  ASSERT_EQ(finished.load(), kConfirmations + 1);
  int downgrades = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(responses[i].status, 200) << responses[i].body;
    // The path keeps the webhook's own 200 out of the count, so the total can reach exactly fifty,
    // including the confirmations that found the move already made.
    if (requests[i].path == "/checkout/confirm" &&
        responses[i].body == R"({"confirmed":true,"intent":"downgrade"})") {
      ++downgrades;
    }
  }
  EXPECT_EQ(downgrades, kConfirmations);
  EXPECT_EQ(ledger().checkout("sub_down").at("state"), Json("authorized"));
  EXPECT_EQ(ledger().checkout("sub_old").at("state"), Json("withdrawn"));
  // One entry in each list although 51 requests asked for the same move. A second actor would show
  // up here as a second element.
  EXPECT_EQ(cancellations("sub_old"), std::vector<Json>{Json(0)});
  EXPECT_EQ(cancellations("sub_max"), std::vector<Json>{Json(1)});
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_billing_tasks"), 2);
  // The number of tasks matches the two cancellations, and both have been carried out by the time
  // the loop has ended.
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_billing_tasks WHERE state = 'done'"), 2);
}

// Runs each TEST_P of the fixture once on each backend. CheckoutMembers is a plain TEST and runs
// once, as it uses no database.
INSTANTIATE_TEST_SUITE_P(Databases, Checkout, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
