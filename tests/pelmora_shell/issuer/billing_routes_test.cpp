// The plan page's routes that buy nothing, through build/service/pelmora-accounts
// as it runs against the fake provider: the billing block of /account, the
// card change, a payment's receipt, withdrawing a scheduled change and cancelling the plan,
// each refused to another account, to another site and without a session,
// on SQLite and on the test PostgreSQL server.

#include "brindlecoast/service/sql/engine.hpp"
#include "pelmora_shell/issuer/accounts_fixture.hpp"
#include "pelmora_shell/plans.hpp"
#include "support/fake_razorpay/fake_razorpay.hpp"
#include "support/fake_razorpay/process.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
namespace plans = pelmora_shell::plans;
using namespace accounts_testing;
using core::Json;
using test_support::FakeReply;

// Each test writes plans, payments or checkouts to the ledger, usually before the service starts,
// then calls the service over HTTP and compares the reply with what the ledger, the audit table
// and the fake provider hold afterwards. The fixture supplies signed requests, a way to replace
// the plan row and a text snapshot of it. The fake's list of requests grows through a test, so its
// counts depend on the order of the calls. Replies scripted for a path must be in place before the
// request that should meet them.
constexpr double S = 1766000000.5;
// Thirty days of 86400 s after S, which is 1768592000.5. Both times carry a fraction so that the
// tests show how answers come down to whole seconds: E appears as 1768592000.
constexpr double E = S + 30 * 86400;
constexpr const char* kBob = "g-000000000002";

// The parameter picks the database: false is SQLite, true is PostgreSQL. The base class holds the
// ledger, the engine and the service's port; this class adds the fake provider and the billing
// helpers.
class BillingRoutes : public LedgerService, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // Set before the base set-up runs, so the choice of database is already in place for it.
    postgres = GetParam();
    LedgerService::SetUp();
    // A skip or a fatal failure inside the base set-up only returns from that function, so without
    // this check the tenant would be created with a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    create_tenant(kBob);
  }
  // With keys false the service starts without the provider's credentials. The extra entry goes at
  // the end because one test replaces env[2] by its position.
  std::vector<std::string> environment(bool keys = true) {
    std::vector<std::string> env = billing_environment(fake.api(), keys);
    env.push_back("PELMORA_NOTICES=off");
    return env;
  }
  std::string origin() const { return "origin: http://127.0.0.1:" + std::to_string(port); }
  // Sends the tenant's session cookie and an origin header. An empty from means the service's own
  // origin; a request from another site passes its address there. For a call without a session the
  // tests use http() directly.
  Reply post(const std::string& path, const std::string& tenant = kTenant, const std::string& body = "",
             const std::string& from = "") {
    std::vector<std::string> headers{cookie_of(tenant), from.empty() ? origin() : "origin: " + from};
    return http(port, "POST", path, headers, body);
  }
  // An empty tenant sends no cookie at all, which is how the receipt test makes a request without
  // a session.
  Reply get(const std::string& target, const std::string& tenant = kTenant) {
    return http(port, "GET", target, tenant.empty() ? std::vector<std::string>{} : std::vector{cookie_of(tenant)});
  }
  // The plan row as the payment paths leave it; a null member stays null.
  void plan_row(const Json& subscription, const Json& renewal, double paid_until = E + 86400.75) {
    auto c = engine->connect();
    // Removing the old row first lets a test call this repeatedly, in a loop or after a
    // cancellation. Each call starts again from used 10 and updated 5. The default paid_until is
    // 1768678401.25, a day and 0.75 s after E.
    c->execute("DELETE FROM pelmora_plans WHERE tenant = :t", {{"t", kTenant}});
    c->execute("INSERT INTO pelmora_plans (tenant, plan, paid_until, allowance, used, credit, subscription, renewal, "
               "updated) VALUES (:t, 'pro', :p, 75000000, 10, 0, :s, :r, 5)",
               {{"t", kTenant},
                {"p", paid_until},
                {"s", subscription.is_null() ? sql::Value() : sql::Value(subscription.as_string())},
                {"r", renewal.is_null() ? sql::Value() : sql::Value(renewal.as_string())}});
  }
  // A snapshot for before-and-after comparisons. It leaves out the update time, the allowance and
  // the credit, so a change to those does not show here.
  std::string plan_text() {
    const Json row = ledger->row(kTenant);
    return core::dumps(row.at("plan")) + "|" + core::dumps(row.at("paid_until")) + "|" +
           core::dumps(row.at("subscription")) + "|" + core::dumps(row.at("renewal")) + "|" +
           core::dumps(row.at("used"));
  }
  // Oldest first, so back() is the note written last. The details column is parsed from its stored
  // text, which lets tests compare members.
  std::vector<Json> notes(const std::string& action) {
    auto c = engine->connect();
    auto result = c->execute("SELECT tenant, details FROM audit WHERE action = :a ORDER BY created", {{"a", action}});
    std::vector<Json> out;
    for (const auto& row : result.rows) {
      out.push_back(Json::object({{"tenant", row.at(0).as_text()}, {"details", core::loads(row.at(1).as_text())}}));
    }
    return out;
  }

  // The key pair here has to match the one the service is given. GoogleTest builds a new fixture
  // for each test, so the list of requests starts empty.
  test_support::FakeRazorpay fake{{.key_id = "rzp_k", .key_secret = "ks"}};
};

TEST_P(BillingRoutes, TheAccountViewShowsTheLedgersBillingBlock) {
  plan_row("sub_A", "halted");
  // The charge belongs to the plan's own subscription, so its times set the period.
  ledger->record_payment("pay_A", kTenant, "pro", 1000, "USD",
                         {.subscription = "sub_A", .invoice = "inv_A", .period_end = E, .now = S});
  ASSERT_TRUE(start(environment())) << err();
  const Reply view = get("/account");
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(view.header("cache-control"), "no-store");
  // The period end is E cut to whole seconds, 1768592000. Taken from paid_until less a day it
  // would be 1768592001, so this number also shows that the charge's figure wins over the plan
  // row's. A halted renewal still allows the card change.
  EXPECT_EQ(core::dumps(core::strict_loads(view.body).at("billing")),
            R"({"payments":[{"payment":"pay_A","date":1766000000,"product":"pro","amount":1000,"currency":"USD",)"
            R"("refunded":0,"receipt":true}],"scheduled":null,"currency":"USD","period_end":1768592000,)"
            R"("period_start":1766000000,"card_change":true,"renewal":"halted"})");
}

TEST_P(BillingRoutes, AReceiptIsTheInvoicePageOfTheCallersOwnPayment) {
  ledger->record_payment("pay_A", kTenant, "pro", 1000, "USD", {.subscription = "sub_A", .invoice = "inv_A"});
  // A payment with neither subscription nor invoice, for which there is no receipt to look up.
  ledger->record_payment("pay_T", kTenant, "payg", 500, "USD", {});
  // inv_B is deliberately not put into the fake below, so the provider is asked for an invoice it
  // does not know.
  ledger->record_payment("pay_B", kTenant, "pro", 1000, "USD", {.subscription = "sub_A", .invoice = "inv_B"});
  ledger->record_payment("pay_C", kTenant, "pro", 1000, "USD", {.subscription = "sub_A", .invoice = "inv_C"});
  ledger->record_payment("pay_D", kTenant, "pro", 1000, "USD", {.subscription = "sub_A", .invoice = "inv_D"});
  ledger->record_payment("pay_E", kTenant, "pro", 1000, "USD", {.subscription = "sub_A", .invoice = "inv_E"});
  fake.put("invoices", "inv_A", Json::object({{"short_url", "https://rzp.test/i/inv_A"}}));
  fake.put("invoices", "inv_C", Json::object({{"short_url", ""}}));
  // The space and the line break would split the location header and add a cookie if they were
  // passed on as they are.
  fake.put("invoices", "inv_D", Json::object({{"short_url", "https://rzp.test/i/a b\r\nset-cookie: x=1"}}));
  // Status 200 with a body that is not JSON: the call itself succeeds and reading its result
  // fails.
  fake.script("/v1/invoices/inv_E", FakeReply::from_json(Json::object({{"status", 200}, {"body", "<html>"}})));
  ASSERT_TRUE(start(environment())) << err();

  const Reply shown = get("/account/receipt?payment=pay_A");
  EXPECT_EQ(shown.status, 303) << shown.body;
  EXPECT_EQ(shown.header("location"), "https://rzp.test/i/inv_A");
  EXPECT_EQ(shown.body, "");
  EXPECT_FALSE(shown.header("cache-control").has_value());
  // Fatal on a mismatch, because front() on the next line needs a request to exist.
  ASSERT_EQ(fake.targets(), std::vector<std::string>{"/v1/invoices/inv_A"});
  EXPECT_EQ(fake.requests().front().method, "GET");

  // Refused before the provider is asked: without a session, another
  // account's payment (answered as an unknown one), no invoice, no id.
  struct Case {
    const char* name;
    std::string target;
    std::string tenant;
    int status;
  };
  // The order does not matter, since no case changes any state. Another account's payment gets the
  // same 404 and body as an unknown one, so the answer does not reveal that it exists.
  const std::vector<Case> refused{
      {"no session", "/account/receipt?payment=pay_A", "", 401},
      {"a forged session", "/account/receipt?payment=pay_A", "", 401},
      {"another account", "/account/receipt?payment=pay_A", kBob, 404},
      {"unknown payment", "/account/receipt?payment=pay_Z", kTenant, 404},
      {"no invoice", "/account/receipt?payment=pay_T", kTenant, 404},
      {"no parameter", "/account/receipt", kTenant, 404},
      {"an empty parameter", "/account/receipt?payment=", kTenant, 404},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // One letter added to a valid cookie spoils the session. get() can only send a tenant's
    // genuine cookie, so this case is picked out by name and its tenant field stays unused.
    const Reply reply = std::string(c.name) == "a forged session"
                            ? http(port, "GET", c.target, {cookie_of(kTenant) + "x"})
                            : get(c.target, c.tenant);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.status == 401 ? R"({"error":{"type":"unauthorized"}})" : R"({"error":{"type":"no_receipt"}})");
    // The 404 answers of this route carry cache-control; the 401 answers do not.
    EXPECT_EQ(reply.header("cache-control").has_value(), c.status == 404);
  }
  // Still the single lookup made for pay_A above; none of the refused requests added one.
  EXPECT_EQ(fake.targets().size(), 1u);

  // What the provider says: no invoice page, or an address that must not
  // become header lines; a page that is not JSON fails the request.
  const Reply missing = get("/account/receipt?payment=pay_B");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":{"type":"no_receipt"}})");
  EXPECT_EQ(get("/account/receipt?payment=pay_C").status, 404);
  const Reply odd = get("/account/receipt?payment=pay_D");
  EXPECT_EQ(odd.status, 303);
  // The space becomes %20, the carriage return %0D and the line feed %0A, while the colon, slashes
  // and equals sign stay. The value remains one header line.
  EXPECT_EQ(odd.header("location"), "https://rzp.test/i/a%20b%0D%0Aset-cookie:%20x=1");
  EXPECT_FALSE(odd.header("set-cookie").has_value());
  EXPECT_EQ(get("/account/receipt?payment=pay_E").status, 500);
}

// A provider that never answers ends the request at the client's 15 s
// phase time-out with the server's 500, not with "no_receipt".
TEST_P(BillingRoutes, AReceiptTheProviderNeverAnswersFailsTheRequest) {
  // The payment has an invoice, so the request gets past the local checks and reaches the
  // provider.
  ledger->record_payment("pay_A", kTenant, "pro", 1000, "USD", {.subscription = "sub_A", .invoice = "inv_A"});
  FakeReply silent;
  silent.silence = true;
  fake.script("/v1/invoices/inv_A", silent);
  ASSERT_TRUE(start(environment())) << err();
  // The 120 is far above the service's 15 s, so the test's own client does not give up before the
  // 500 arrives.
  const Reply reply = http(port, "GET", "/account/receipt?payment=pay_A", {cookie_of(kTenant)}, "", 120);
  EXPECT_EQ(reply.status, 500);
  // One entry means the timed-out lookup was not tried again.
  EXPECT_EQ(fake.targets(), std::vector<std::string>{"/v1/invoices/inv_A"});
}

// The same path with the provider in a process of its own, as the service
// meets it in a deployment's tests: the redirect, and nothing asked for
// another account.
TEST_P(BillingRoutes, AReceiptThroughTheFakeProviderProgram) {
  // Written before the program starts, since its path is one of the program's arguments.
  test_support::write_file(dir / "objects.json",
                           R"({"invoices":{"inv_A":{"id":"inv_A","short_url":"https://rzp.test/i/inv_A"}}})");
  test_support::FakeRazorpayProcess provider(dir.path().string(),
                                             {"--key", "rzp_k:ks", "--objects", (dir / "objects.json").string()});
  ledger->record_payment("pay_A", kTenant, "pro", 500, "USD", {.subscription = "sub_A", .invoice = "inv_A"});
  std::vector<std::string> env = environment();
  // Replaces the in-process fake's address by position, so this depends on the order in which
  // billing_environment lists its entries.
  env[2] = "PELMORA_RAZORPAY_API=" + provider.api();
  ASSERT_TRUE(start(env)) << err();
  const Reply shown = get("/account/receipt?payment=pay_A");
  EXPECT_EQ(shown.status, 303);
  EXPECT_EQ(shown.header("location"), "https://rzp.test/i/inv_A");
  const Reply foreign = get("/account/receipt?payment=pay_A", kBob);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, R"({"error":{"type":"no_receipt"}})");
  // Only the owner's request led to a lookup; the other account was refused before the provider
  // was asked.
  EXPECT_EQ(provider.targets(), std::vector<std::string>{"/v1/invoices/inv_A"});
}

TEST_P(BillingRoutes, WithdrawingCallsTheScheduledChangeOffAtTheProviderFirst) {
  plan_row("sub_A", "active");
  // None of these waits for the month's end.
  ledger->start_checkout("sub_N", kTenant, "plus", "USD", "downgrade", {.starts = E, .now = S});
  ledger->start_checkout("sub_U", kTenant, "max", "USD", "upgrade", {.now = S});
  ledger->set_checkout_state("sub_U", "authorized");
  ledger->start_checkout("sub_W", kTenant, "plus", "USD", "downgrade", {.starts = E, .now = S});
  ledger->set_checkout_state("sub_W", "withdrawn");
  ASSERT_TRUE(start(environment())) << err();

  const Reply nothing = post("/account/scheduled/cancel");
  EXPECT_EQ(nothing.status, 409);
  EXPECT_EQ(nothing.body, R"({"error":{"type":"nothing_scheduled"}})");
  EXPECT_EQ(nothing.header("cache-control"), "no-store");

  // With this checkout authorised there is one change to withdraw. The ledger calls that state
  // "authorized" while the provider's object says "authenticated"; the two sets of words must not
  // be mixed.
  ledger->start_checkout("sub_D", kTenant, "plus", "USD", "downgrade", {.replaces = "sub_A", .starts = E, .now = S + 1});
  ledger->set_checkout_state("sub_D", "authorized");
  fake.put("subscriptions", "sub_D", Json::object({{"status", "authenticated"}}));
  const std::string before = plan_text();

  // Another site, no session, another account: refused, nothing asked.
  const Reply foreign = post("/account/scheduled/cancel", kTenant, "", "https://evil.example");
  EXPECT_EQ(foreign.status, 401);
  EXPECT_EQ(foreign.body, R"({"error":{"type":"unauthorized"}})");
  EXPECT_FALSE(foreign.header("cache-control").has_value());
  EXPECT_EQ(http(port, "POST", "/account/scheduled/cancel", {origin()}).status, 401);
  // Bob's session is valid, so he gets past the 401. The lookup is by his own account, which has
  // nothing scheduled, and the other account's change is not touched.
  EXPECT_EQ(post("/account/scheduled/cancel", kBob).status, 409);
  EXPECT_TRUE(fake.targets().empty());

  // A refusal writes nothing and the change stays scheduled.
  fake.script("/v1/subscriptions/sub_D/cancel", FakeReply::json(400, Json::object({{"error", "no"}})));
  // The provider's 400 reaches the caller as 502. The scripted reply is used up by this request,
  // so the next cancel on the same path meets the fake's normal behaviour.
  const Reply refused = post("/account/scheduled/cancel");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, R"({"error":{"type":"cancel_failed"}})");
  EXPECT_EQ(refused.header("cache-control"), "no-store");
  EXPECT_EQ(ledger->checkout("sub_D")["state"], Json("authorized"));

  // Whatever body comes along is not read.
  const Reply withdrawn = post("/account/scheduled/cancel", kTenant, std::string(5000, '['));
  EXPECT_EQ(withdrawn.status, 200) << err();
  EXPECT_EQ(withdrawn.body, R"({"withdrawn":true})");
  EXPECT_EQ(withdrawn.header("cache-control"), "no-store");
  EXPECT_EQ(ledger->checkout("sub_D")["state"], Json("withdrawn"));
  EXPECT_EQ(fake.object("subscriptions", "sub_D")->at("status"), Json("cancelled"));
  const auto requests = fake.requests();
  // The refused attempt and the successful one. Fatal on a mismatch because back() follows.
  ASSERT_EQ(requests.size(), 2u);
  // Zero ends the subscription at once rather than at the end of a cycle, since the change has not
  // begun. Cancelling the running plan sends 1 instead.
  EXPECT_EQ(requests.back().body, R"({"cancel_at_cycle_end":0})");
  EXPECT_EQ(plan_text(), before);
  EXPECT_EQ(core::dumps(core::strict_loads(get("/account").body).at("billing").at("scheduled")), "null");
  // The withdrawn checkout no longer counts as scheduled, so a repeat gets 409 and the provider
  // receives no third request.
  EXPECT_EQ(post("/account/scheduled/cancel").status, 409);
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_P(BillingRoutes, CancellingStopsTheRenewalAndNotesTheReason) {
  plan_row("sub_A", "active");
  fake.put("subscriptions", "sub_A", Json::object({{"status", "active"}, {"current_end", E}}));
  ASSERT_TRUE(start(environment())) << err();
  const std::string before = plan_text();

  // Refused callers touch neither the plan nor the provider; every answer
  // of this route is no-store.
  const std::vector<std::pair<const char*, Reply>> refused{
      {"another site", post("/account/cancel", kTenant, "", "https://evil.example")},
      {"no session", http(port, "POST", "/account/cancel", {origin()})},
      {"another account", post("/account/cancel", kBob)},
  };
  for (const auto& [name, reply] : refused) {
    EXPECT_EQ(reply.status, std::string(name) == "another account" ? 409 : 401) << name;
    EXPECT_EQ(reply.header("cache-control"), "no-store") << name;
  }
  EXPECT_EQ(plan_text(), before);

  fake.script("/v1/subscriptions/sub_A/cancel", FakeReply::json(500, Json::object()));
  // The provider's failure leaves the plan renewing and writes no audit note, so the caller can
  // simply try again.
  const Reply failed = post("/account/cancel", kTenant, R"({"reason":"too dear"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"error":{"type":"cancel_failed"}})");
  EXPECT_EQ(plan_text(), before);
  EXPECT_TRUE(notes("billing.cancel").empty());

  const std::string reason(200, 'z');
  // The reason is cut to 80 characters, not bytes: 79 letters and one two-byte accented letter
  // make 81 bytes. Cutting at 80 bytes would split that letter and leave broken UTF-8.
  const std::string accented = std::string(79, 'a') + "\xc3\xa9\xc3\xa9";
  const Reply cancelled = post("/account/cancel", kTenant, R"({"reason":")" + accented + reason + R"("})");
  ASSERT_EQ(cancelled.status, 200) << err();
  // active_until is paid_until cut to whole seconds, 1768678401.25 to 1768678401, so it includes
  // the time beyond the charge's period end.
  EXPECT_EQ(cancelled.body, R"({"cancelled":true,"active_until":1768678401})");
  EXPECT_EQ(cancelled.header("cache-control"), "no-store");
  // Only the renewal and the update time change.
  const Json row = ledger->row(kTenant);
  EXPECT_EQ(row.at("renewal"), Json("cancelling"));
  // plan_row wrote 5, so any other value shows that the cancellation set the update time.
  EXPECT_NE(row.at("updated"), Json(5.0));
  plan_row("sub_A", "active");
  EXPECT_EQ(plan_text(), before);
  const auto requests = fake.requests();
  EXPECT_EQ(requests.back().target, "/v1/subscriptions/sub_A/cancel");
  // One lets the subscription run to the end of its cycle, so the time already paid for is kept.
  EXPECT_EQ(requests.back().body, R"({"cancel_at_cycle_end":1})");
  const auto written = notes("billing.cancel");
  // One note although two attempts passed the session check: the failed one left none.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(core::dumps(written[0]),
            R"({"tenant":")" + std::string(kTenant) + R"(","details":{"subscription":"sub_A","reason":")" +
                std::string(79, 'a') + "\xc3\xa9" + R"("}})");
}

TEST_P(BillingRoutes, OnlyARenewingPlanCanBeCancelled) {
  fake.put("subscriptions", "sub_A", Json::object({{"status", "active"}}));
  ASSERT_TRUE(start(environment())) << err();
  // No plan row exists yet, which is answered like a plan that does not renew.
  const Reply none = post("/account/cancel");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, R"({"error":{"type":"no_renewing_plan"}})");
  // An empty subscription counts as none, as null does. With a subscription present, every listed
  // renewal other than "active" is refused, including "pending" and "halted", which the card route
  // accepts.
  const std::vector<std::pair<Json, Json>> rows{{nullptr, "active"},   {"", "active"},         {"sub_A", "pending"},
                                                {"sub_A", "halted"},   {"sub_A", "cancelling"}, {"sub_A", "cancelled"},
                                                {"sub_A", nullptr}};
  for (const auto& [subscription, renewal] : rows) {
    plan_row(subscription, renewal);
    const Reply reply = post("/account/cancel");
    EXPECT_EQ(reply.status, 409) << core::dumps(subscription) << " " << core::dumps(renewal);
    EXPECT_EQ(reply.header("cache-control"), "no-store");
  }
  EXPECT_TRUE(fake.targets().empty());

  // Whatever the body, the plan is cancelled; only the reason depends on it.
  struct Case {
    std::string body;
    const char* reason;
  };
  // The first body is valid JSON of 1113 bytes, yet its reason is dropped for length. Empty and
  // zero values also give null. Other values that are not strings are stored as Python would print
  // them: true as True, and an object with single quotes.
  const std::vector<Case> bodies{
      {R"({"reason":")" + std::string(1100, 'x') + R"("})", "null"},
      {"not json", "null"},
      {R"(["reason"])", "null"},
      {R"({"reason":""})", "null"},
      {R"({"reason":null})", "null"},
      {R"({"reason":0})", "null"},
      {R"({"reason":[]})", "null"},
      {R"({"reason":true})", R"("True")"},
      {R"({"reason":1.0})", R"("1.0")"},
      {R"({"reason":{"a":[1,"b"]}})", R"("{'a': [1, 'b']}")"},
      {R"({"other":1,"reason":"moving"})", R"("moving")"},
  };
  for (const Case& c : bodies) {
    SCOPED_TRACE(c.body.substr(0, 40));
    // The previous round left the plan "cancelling", which would now be refused with 409, so the
    // row is written afresh. The whole-number paid_until comes back unchanged as active_until.
    plan_row("sub_A", "active", 1768678400.0);
    const Reply reply = post("/account/cancel", kTenant, c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"cancelled":true,"active_until":1768678400})");
    EXPECT_EQ(ledger->row(kTenant).at("renewal"), Json("cancelling"));
    // The newest note belongs to this round because notes() sorts by creation time.
    EXPECT_EQ(core::dumps(notes("billing.cancel").back().at("details").at("reason")), c.reason);
  }
  // One note for each body, including those whose reason was dropped.
  EXPECT_EQ(notes("billing.cancel").size(), bodies.size());
}

TEST_P(BillingRoutes, TheCardChangesOnlyForARenewingSubscription) {
  ASSERT_TRUE(start(environment())) << err();
  const Reply foreign = post("/account/card", kTenant, "", "https://evil.example");
  EXPECT_EQ(foreign.status, 401);
  EXPECT_EQ(foreign.body, R"({"error":{"type":"unauthorized"}})");
  EXPECT_FALSE(foreign.header("cache-control").has_value());
  EXPECT_EQ(http(port, "POST", "/account/card", {origin()}).status, 401);
  // No plan row has been written at this point, so there is no subscription to change the card
  // for.
  const Reply none = post("/account/card");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, R"({"error":{"type":"no_subscription"}})");
  EXPECT_EQ(none.header("cache-control"), "no-store");

  struct Case {
    Json subscription;
    Json renewal;
    int status;
  };
  // "pending" and "halted" are accepted because a new card can still bring those renewals back; a
  // plan that is ending is refused. The last case must stay an accepted one, since its row is used
  // again after the loop.
  const std::vector<Case> cases{{nullptr, "active", 409},      {"", "active", 409},         {"sub_A", nullptr, 409},
                                {"sub_A", "cancelling", 409}, {"sub_A", "cancelled", 409}, {"sub_A", "halted", 200},
                                {"sub_A", "pending", 200},    {"sub_A", "active", 200}};
  // Compared as text, so the order of the members counts as well as their values. The subscription
  // id is the plan row's own.
  const std::string fields = R"({"key":"rzp_k","name":"Pelmora","prefill":{"email":"a@x.io"},"notes":)"
                             R"({"pelmora_tenant":")" + std::string(kTenant) +
                             R"("},"mode":"card","subscription_id":"sub_A","subscription_card_change":1,)"
                             R"("description":"Update your card"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(core::dumps(c.subscription) + " " + core::dumps(c.renewal));
    plan_row(c.subscription, c.renewal);
    // Whatever body comes along is not read.
    const Reply reply = post("/account/card", kTenant, std::string(100000, '{'));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.status == 200 ? fields : R"({"error":{"type":"no_subscription"}})");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    // The flag in the account view must agree with what this route does, or the page would offer a
    // change that is then refused.
    EXPECT_EQ(core::strict_loads(get("/account").body).at("billing").at("card_change"), Json(c.status == 200));
  }
  // The pop-up is the caller's own: bob has no subscription, and a session
  // without an e-mail pre-fills none.
  EXPECT_EQ(post("/account/card", kBob).status, 409);
  // This session is minted with only the tenant and an expiry an hour ahead. It meets the plan row
  // left by the loop's last case, sub_A and active, so the fields are built.
  const Reply anonymous = http(port, "POST", "/account/card",
                               {"cookie: pelmora_session=" + mint(secret, R"({"t":")" + std::string(kTenant) +
                                                                              R"(","exp":)" + exp_in(3600) + "}"),
                                origin()});
  EXPECT_EQ(core::dumps(core::strict_loads(anonymous.body).at("prefill")), R"({"email":""})");
  // The pop-up's fields come from the session, the settings and the ledger, with no call to the
  // provider.
  EXPECT_TRUE(fake.targets().empty());
}

// Without the provider's keys nothing can be looked up or stopped: nothing
// is sent and nothing changes.
TEST_P(BillingRoutes, WithoutProviderKeysNothingIsAskedAndNothingChanges) {
  // The plan, the payment and the scheduled change would each pass the local checks, so the
  // missing keys are what stops the requests below.
  plan_row("sub_A", "active");
  ledger->record_payment("pay_A", kTenant, "pro", 1000, "USD", {.subscription = "sub_A", .invoice = "inv_A"});
  ledger->start_checkout("sub_D", kTenant, "plus", "USD", "downgrade", {.starts = E, .now = S});
  ledger->set_checkout_state("sub_D", "authorized");
  ASSERT_TRUE(start(environment(false))) << err();
  const std::string before = plan_text();
  // A receipt that cannot be looked up is answered as one that does not exist, while the two
  // cancelling routes report 502.
  EXPECT_EQ(get("/account/receipt?payment=pay_A").status, 404);
  const Reply withdraw = post("/account/scheduled/cancel");
  EXPECT_EQ(withdraw.status, 502);
  EXPECT_EQ(withdraw.body, R"({"error":{"type":"cancel_failed"}})");
  // The checkout stays authorised, so the change can still be withdrawn once the keys are set.
  EXPECT_EQ(ledger->checkout("sub_D")["state"], Json("authorized"));
  EXPECT_EQ(post("/account/cancel").status, 502);
  EXPECT_EQ(plan_text(), before);
  // The card pop-up needs no key to be built; it opens with an empty one.
  const Reply card = post("/account/card");
  EXPECT_EQ(card.status, 200);
  EXPECT_EQ(core::strict_loads(card.body).at("key"), Json(""));
  EXPECT_TRUE(notes("billing.cancel").empty());
  EXPECT_TRUE(fake.targets().empty());
}

// Runs each test above twice, once for each database.
INSTANTIATE_TEST_SUITE_P(Databases, BillingRoutes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           // Gives the runs readable names in place of the default index;
                           // GoogleTest accepts only letters, digits and underscores here.
                           return param.param ? std::string("Postgres") : std::string("Sqlite");
                         });

}  // namespace
