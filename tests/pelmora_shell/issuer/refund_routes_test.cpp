// The refund routes and the operator's billing routes through
// build/service/pelmora-accounts as it runs, against the fake provider: the
// offer and the self-serve refund of a plan charge (the refund tagged, then
// the subscription cancelled at once), who may ask, a grant by hand with its
// trace, and a service killed right after it claimed a refund, whose next
// sweep refunds once.

#include <chrono>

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

constexpr const char* kOther = "g-000000000002";

class RefundRoutes : public LedgerService {
 protected:
  void SetUp() override {
    LedgerService::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    create_tenant(kOther);
  }
  std::vector<std::string> environment(const std::optional<std::string>& crash = std::nullopt, bool keys = true) {
    std::vector<std::string> env = billing_environment(fake.api(), keys);
    env.push_back("PELMORA_ADMIN_TOKEN=adm");
    if (crash) env.push_back("PELMORA_TEST_CRASH=" + *crash);
    return env;
  }
  // Plus on sub_A, 2,499,999 of its 25,000,000 tokens used, paid by pay_A
  // (500 USD cents, invoice inv_A) made 604,000 s ago.
  void plus_on_sub_a() {
    const double now = wall_now();
    ledger->grant(kTenant, "plus", "pay_A", {.subscription = "sub_A", .period_end = now + 20 * 86400});
    ledger->record_payment("pay_A", kTenant, "plus", 500, "USD",
                           {.subscription = "sub_A", .invoice = "inv_A", .now = now - 604000});
    auto c = engine->connect();
    c->execute("UPDATE pelmora_plans SET used = 2499999 WHERE tenant = :t", {{"t", std::string(kTenant)}});
    fake.put("payments", "pay_A", core::JsonObject{{"amount", 500}, {"currency", "USD"}, {"status", "captured"}});
    fake.put("subscriptions", "sub_A", core::JsonObject{{"status", "active"}});
  }
  Reply refund(const std::string& method, const std::string& tenant = kTenant, std::vector<std::string> headers = {}) {
    headers.push_back(cookie_of(tenant));
    // A refund asks the provider several times, each exchange within the
    // service's own time-outs: the client waits out all of them.
    return http(port, method, "/account/refund", headers, "", 150);
  }
  Reply admin(const std::string& path, const std::string& body, std::vector<std::string> headers = {"x-pelmora-admin: adm"}) {
    headers.push_back("content-type: application/json");
    return http(port, "POST", path, headers, body);
  }
  std::int64_t count(const std::string& query) {
    auto c = engine->connect();
    return c->execute(query).scalar().as_int();
  }
  // The provider requests other than reads, as "METHOD target body".
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) {
      if (r.method != "GET") out.push_back(r.method + " " + r.target + " " + r.body);
    }
    return out;
  }

  void plan_refunded_once();
  void killed_after_the_claim();

  test_support::FakeRazorpay fake;
};

class RefundRoutesOnPostgres : public RefundRoutes {
 protected:
  RefundRoutesOnPostgres() { postgres = true; }
};

void RefundRoutes::plan_refunded_once() {
  plus_on_sub_a();
  ASSERT_TRUE(start(environment())) << err();

  Reply offered = refund("GET");
  EXPECT_EQ(offered.status, 200);
  EXPECT_EQ(offered.header("cache-control"), "no-store");
  EXPECT_EQ(offered.body, R"({"eligible":true,"reason":"plan_within_7_days","amount":500,"currency":"USD"})");
  EXPECT_TRUE(fake.requests().empty());

  // Someone else's session sees its own (empty) offer and changes nothing.
  Reply foreign = refund("POST", kOther);
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(foreign.body, R"({"eligible":false,"amount":0,"currency":null,"reason":"nothing_to_refund","refunded":false})");
  // A page of another origin posting with the cookie is no signed-in person.
  Reply cross = refund("POST", kTenant, {"origin: https://evil.example"});
  EXPECT_EQ(cross.status, 401);
  EXPECT_EQ(cross.header("cache-control"), "no-store");
  EXPECT_EQ(http(port, "POST", "/account/refund").status, 401);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_FALSE(ledger->claimed("selfrefund:pay_A"));

  Reply taken = refund("POST");
  EXPECT_EQ(taken.status, 200) << taken.body << err();
  EXPECT_EQ(taken.header("cache-control"), "no-store");
  EXPECT_EQ(taken.body,
            R"({"eligible":true,"reason":"plan_within_7_days","amount":500,"currency":"USD","refunded":true})");
  const std::vector<std::string> asked = writes();
  ASSERT_EQ(asked.size(), 2u);
  const Json made = core::strict_loads(asked[0].substr(asked[0].find('{')));
  EXPECT_EQ(asked[0].substr(0, asked[0].find('{')), "POST /v1/payments/pay_A/refund ");
  EXPECT_EQ(core::dumps(made.at("notes")), R"({"pelmora_reason":"self_serve","pelmora_task":"selfrefund:pay_A"})");
  EXPECT_EQ(made.at("amount"), Json(500));
  EXPECT_EQ(asked[1], R"(POST /v1/subscriptions/sub_A/cancel {"cancel_at_cycle_end":0})");

  EXPECT_EQ(ledger->payment("pay_A")["refunded"], Json(500));
  EXPECT_EQ(ledger->row(kTenant)["renewal"], Json("cancelled"));
  EXPECT_EQ(ledger->task("selfrefund:pay_A")["state"], Json("done"));
  EXPECT_EQ(ledger->task("cancel:refunded:sub_A")["state"], Json("done"));
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action = 'billing.self_refund'"), 1);

  Reply again = refund("POST");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"eligible":false,"amount":0,"currency":null,"reason":"nothing_to_refund","refunded":false})");
  EXPECT_EQ(writes().size(), 2u);
}

TEST_F(RefundRoutes, APlanChargeIsRefundedOnceAndItsSubscriptionCancelledAtOnce) { plan_refunded_once(); }
TEST_F(RefundRoutesOnPostgres, APlanChargeIsRefundedOnceAndItsSubscriptionCancelledAtOnce) { plan_refunded_once(); }

// The same refund with the provider in a process of its own, as its log
// shows what the service asked for: the tagged refund, then the
// subscription cancelled at once.
TEST_F(RefundRoutes, APlanRefundThroughTheFakeProviderProgram) {
  plus_on_sub_a();
  test_support::write_file(dir / "objects.json",
                           R"({"payments":{"pay_A":{"id":"pay_A","amount":500,"currency":"USD","status":"captured"}},)"
                           R"("subscriptions":{"sub_A":{"id":"sub_A","status":"active"}}})");
  test_support::FakeRazorpayProcess provider(dir.path().string(),
                                             {"--key", "rzp_k:ks", "--objects", (dir / "objects.json").string()});
  std::vector<std::string> env = environment();
  env[2] = "PELMORA_RAZORPAY_API=" + provider.api();
  ASSERT_TRUE(start(env)) << err();
  Reply taken = refund("POST");
  EXPECT_EQ(taken.status, 200) << taken.body << err();
  std::vector<std::string> posted;
  for (const Json& request : provider.requests()) {
    if (request.at("method") == Json("POST")) {
      posted.push_back(request.at("target").as_string() + " " +
                       core::dumps(core::strict_loads(request.at("body").as_string())));
    }
  }
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0], R"(/v1/payments/pay_A/refund {"amount":500,"speed":"normal",)"
                       R"("notes":{"pelmora_reason":"self_serve","pelmora_task":"selfrefund:pay_A"}})");
  EXPECT_EQ(posted[1], R"(/v1/subscriptions/sub_A/cancel {"cancel_at_cycle_end":0})");
  EXPECT_EQ(refund("POST").body,
            R"({"eligible":false,"amount":0,"currency":null,"reason":"nothing_to_refund","refunded":false})");
}

TEST_F(RefundRoutes, WithoutProviderKeysNothingIsClaimedTakenOrOwed) {
  ledger->grant(kTenant, "payg", "pay_C");
  ledger->record_payment("pay_C", kTenant, "payg", 500, "USD");
  ASSERT_TRUE(start(environment(std::nullopt, false))) << err();
  Reply taken = refund("POST");
  EXPECT_EQ(taken.status, 502) << err();
  EXPECT_EQ(taken.body, R"({"eligible":true,"reason":"refund_failed","amount":500,"currency":"USD","refunded":false})");
  EXPECT_EQ(ledger->row(kTenant)["credit"], Json(plans::PAYG.tokens));
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_plan_events WHERE id LIKE 'selfrefund:%'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_billing_tasks"), 0);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(RefundRoutes, AGrantByHandLeavesItsTraceOnceAndIsNeverRefundedAsMoney) {
  ASSERT_TRUE(start(environment())) << err();
  // The operator check comes first and needs the exact token, in ASCII.
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{}, {"x-pelmora-admin: "}, {"x-pelmora-admin: adM"}, {"x-pelmora-admin: adm\xc3\xa9"}}) {
    Reply refused = admin("/admin/grant", R"({"tenant":"g-000000000001","product":"payg"})", headers);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.header("cache-control"), std::nullopt);
    EXPECT_EQ(admin("/admin/subscription", R"({"tenant":"g-000000000001","state":"active"})", headers).status, 401);
  }
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action = 'admin.grant'"), 0);

  Reply granted = admin("/admin/grant", R"({"tenant":"g-000000000001","product":"payg"})");
  EXPECT_EQ(granted.status, 200) << granted.body;
  EXPECT_EQ(granted.header("cache-control"), "no-store");
  const Json answer = core::strict_loads(granted.body);
  const std::string payment = answer.at("payment").as_string();
  EXPECT_EQ(payment.size(), 23u);
  EXPECT_EQ(payment.rfind("manual-", 0), 0u);
  EXPECT_EQ(payment.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_EQ(granted.body, R"({"tenant":"g-000000000001","product":"payg","payment":")" + payment + R"("})");
  {
    auto c = engine->connect();
    auto rows = c->execute("SELECT tenant, details FROM audit WHERE action = 'admin.grant'");
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0].at(0).as_text(), kTenant);
    EXPECT_EQ(core::dumps(core::strict_loads(rows.rows[0].at(1).as_text())),
              R"({"product":"payg","payment":")" + payment + R"(","by":"admin-token","note":""})");
  }

  EXPECT_EQ(admin("/admin/grant", R"({"tenant":"g-000000000001","product":"payg","payment":"p1"})").status, 200);
  Reply replayed = admin("/admin/grant", R"({"tenant":"g-000000000001","product":"payg","payment":"p1"})");
  EXPECT_EQ(replayed.status, 404);
  EXPECT_EQ(replayed.body, R"({"error":{"type":"unknown_tenant_or_replayed_payment"}})");
  EXPECT_EQ(admin("/admin/grant", R"({"tenant":"nobody","product":"payg"})").status, 404);
  // A body over 4,096 bytes reads as empty, valid members or not; members
  // that are not text are read in their text form.
  const std::string padded = R"({"tenant":"g-000000000001","product":"payg","payment":"p2")" + std::string(4096, ' ') + "}";
  EXPECT_EQ(admin("/admin/grant", padded).body, R"({"error":{"type":"tenant_and_product_required"}})");
  EXPECT_EQ(admin("/admin/grant", R"({"tenant":"g-000000000001","product":"payg","payment":1.0})").body,
            R"({"tenant":"g-000000000001","product":"payg","payment":"1.0"})");
  EXPECT_EQ(admin("/admin/grant", R"({"tenant":"g-000000000001","product":"payg","payment":"1.0"})").status, 404);
  EXPECT_EQ(admin("/admin/grant", R"({"tenant":"g-000000000001","product":"Pro"})").body,
            R"({"error":{"type":"tenant_and_product_required"}})");
  EXPECT_EQ(ledger->row(kTenant)["credit"], Json(3 * plans::PAYG.tokens));
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action = 'admin.grant'"), 3);

  // The granted credit is no money the account paid: nothing to refund.
  EXPECT_EQ(refund("GET").body, R"({"eligible":false,"amount":0,"currency":null,"reason":"no_unused_credit"})");

  EXPECT_EQ(admin("/admin/subscription", R"({"tenant":"g-000000000001","state":"halted"})").status, 422);
  EXPECT_EQ(admin("/admin/subscription", R"({"tenant":"nobody","state":"active"})").body,
            R"({"error":{"type":"unknown_tenant"}})");
  Reply recorded = admin("/admin/subscription", R"({"tenant":"g-000000000001","state":"past_due"})");
  EXPECT_EQ(recorded.status, 200);
  EXPECT_EQ(recorded.body, R"({"tenant":"g-000000000001","state":"past_due","applied":true})");
}

// Killed right after the claim, the credit taken back and the refund owed
// committed: nothing reached the provider, the next sweep refunds once and
// the credit stays taken for the money paid back.
void RefundRoutes::killed_after_the_claim() {
  ledger->grant(kTenant, "payg", "pay_C");
  ledger->record_payment("pay_C", kTenant, "payg", 500, "USD");
  ledger->consume(kTenant, 5000000, "m1");
  fake.put("payments", "pay_C", core::JsonObject{{"amount", 500}, {"currency", "USD"}, {"status", "captured"}});
  ASSERT_TRUE(start(environment(std::string("refund_claimed")))) << err();
  refund("POST");
  int status = 0;
  ASSERT_TRUE(test_support::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                       std::chrono::seconds(60)));
  pid = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(ledger->row(kTenant)["credit"], Json(0));
  EXPECT_EQ(ledger->task("selfrefund:pay_C:0")["state"], Json("pending"));

  ASSERT_TRUE(start(environment())) << err();
  // The credit stays taken for the refund owed: nothing more is offered.
  EXPECT_EQ(refund("GET").body, R"({"eligible":false,"amount":0,"currency":null,"reason":"nothing_to_refund"})");
  stop();
  // The request that died with its process held its task's lease.
  retry_owed_after_lapse(fake.api(), 2);
  ASSERT_EQ(fake.ids("refunds").size(), 1u);
  Json made = *fake.object("refunds", fake.ids("refunds")[0]);
  EXPECT_EQ(made["amount"], Json(375));
  EXPECT_EQ(made["notes"]["pelmora_task"], Json("selfrefund:pay_C:0"));
  EXPECT_EQ(ledger->payment("pay_C")["refunded"], Json(375));
  EXPECT_EQ(ledger->row(kTenant)["credit"], Json(0));
  EXPECT_EQ(ledger->task("selfrefund:pay_C:0")["state"], Json("done"));
  EXPECT_TRUE(ledger->claimed("applied:selfrefund:pay_C:0"));
}

TEST_F(RefundRoutes, AServiceKilledAfterItsClaimLeavesTheRefundToTheNextSweep) { killed_after_the_claim(); }
TEST_F(RefundRoutesOnPostgres, AServiceKilledAfterItsClaimLeavesTheRefundToTheNextSweep) {
  killed_after_the_claim();
}

}  // namespace
