// The payment paths killed with SIGKILL between two steps: the account
// service (a test build) kills itself at the point named by
// PELMORA_TEST_CRASH while it hears a delivery; it is started again, the
// provider delivers again, and one pass retries what is owed. Whatever the
// point, each effect happens once: one grant, one payment row, each owed
// refund made once at the provider.

#include <algorithm>
#include <chrono>

#include "brindlecoast/service/sql/engine.hpp"
#include "pelmora_shell/issuer/accounts_fixture.hpp"
#include "pelmora_shell/plans.hpp"
#include "support/fake_razorpay/fake_razorpay.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
namespace plans = pelmora_shell::plans;
using namespace accounts_testing;
using core::Json;

class PaymentCrash : public LedgerService, public ::testing::WithParamInterface<const char*> {
 protected:
  std::vector<std::string> environment(const std::optional<std::string>& crash) {
    std::vector<std::string> env = billing_environment(fake.api());
    env.push_back("PELMORA_RAZORPAY_WEBHOOK_SECRET=wh");
    if (crash) env.push_back("PELMORA_TEST_CRASH=" + *crash);
    return env;
  }
  Reply hook(const std::string& body) {
    return http(port, "POST", "/billing/razorpay", {"x-razorpay-signature: " + test_support::sign_webhook("wh", body)},
                body);
  }
  // Hears `body` in a service that dies at the point, then in a whole one,
  // then lets the lease of an attempt cut short run out and retries.
  void hear_through_a_crash(const std::string& body) {
    ASSERT_TRUE(start(environment(std::string(GetParam())))) << err();
    hook(body);
    int status = 0;
    const bool died = test_support::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                               std::chrono::seconds(60));
    EXPECT_TRUE(died) << GetParam() << " was never reached";
    if (died) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      pid = -1;
    } else {
      stop();
    }
    ASSERT_TRUE(start(environment(std::nullopt))) << err();
    EXPECT_EQ(hook(body).status, 200);
    stop();
    // The attempt cut short held its task's lease.
    retry_owed_after_lapse(fake.api());
  }
  std::int64_t count(const std::string& query) {
    auto c = engine->connect();
    return c->execute(query).scalar().as_int();
  }
  std::int64_t refunds_of(const std::string& payment) {
    std::int64_t n = 0;
    for (const std::string& id : fake.ids("refunds")) {
      auto refund = fake.object("refunds", id);
      if (refund && (*refund)["payment_id"] == Json(payment)) ++n;
    }
    return n;
  }

  test_support::FakeRazorpay fake;
};

// An upgrade's first charge: the grant, its payment row, the checkout moved,
// the replaced subscription cancelled and its unused part refunded once.
class UpgradeCrash : public PaymentCrash {};

TEST_P(UpgradeCrash, AnUpgradesFirstChargeTakesEffectOnce) {
  const double now = wall_now();
  ledger->grant(kTenant, "plus", "pay_old", {.subscription = "sub_old", .period_end = now + 20 * 86400});
  ledger->record_payment("pay_old", kTenant, "plus", 500, "USD",
                         {.subscription = "sub_old", .period_end = now + 20 * 86400, .now = now - 10 * 86400});
  ledger->start_checkout("sub_new", kTenant, "max", "USD", "upgrade", {.replaces = "sub_old"});
  fake.put("payments", "pay_old", core::JsonObject{{"amount", 500}, {"currency", "USD"}, {"status", "captured"}});
  fake.put("subscriptions", "sub_old", core::JsonObject{{"status", "active"}});
  const std::string charged =
      R"({"event":"subscription.charged","created_at":1766000000,"payload":{"subscription":{"entity":{"id":"sub_new",)"
      R"("current_start":1766000000,"current_end":1768592000}},"payment":{"entity":{"id":"pay_new",)"
      R"("amount":2000,"currency":"USD","created_at":1766000000}}}})";
  hear_through_a_crash(charged);

  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action = 'billing.grant'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM pelmora_payments WHERE payment = 'pay_new'"), 1);
  EXPECT_EQ(ledger->checkout("sub_new")["state"], Json("charged"));
  EXPECT_EQ(ledger->row(kTenant)["plan"], Json("max"));
  EXPECT_EQ(refunds_of("pay_old"), 1);
  EXPECT_EQ((*fake.object("subscriptions", "sub_old"))["status"], Json("cancelled"));
  EXPECT_EQ(ledger->task("refund:proration:pay_old")["state"], Json("done"));
  EXPECT_EQ(ledger->task("cancel:upgrade:sub_old")["state"], Json("done"));
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, UpgradeCrash, ::testing::Values("granted", "committed", "attempted"));

// A charge at the wrong price: flagged once, refunded once, never granted.
class MismatchCrash : public PaymentCrash {};

TEST_P(MismatchCrash, AMismatchedChargeIsRefundedOnce) {
  ledger->record_order("order_1", kTenant, "payg", "USD", 500);
  fake.put("payments", "pay_2", core::JsonObject{{"amount", 499}, {"currency", "USD"}, {"status", "captured"}});
  hear_through_a_crash(
      R"({"event":"payment.captured","created_at":1766000100,"payload":{"payment":{"entity":{"id":"pay_2",)"
      R"("amount":499,"currency":"USD","order_id":"order_1"}}}})");
  EXPECT_TRUE(ledger->claimed("handled:pay_2"));
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action = 'billing.amount_mismatch'"), 1);
  EXPECT_EQ(refunds_of("pay_2"), 1);
  EXPECT_EQ(ledger->task("refund:amount_mismatch:pay_2")["state"], Json("done"));
  EXPECT_FALSE(ledger->payment("pay_2").is_object());
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, MismatchCrash, ::testing::Values("handled", "committed", "attempted"));

// A refund made in the provider's dashboard: recorded once, the plan ended,
// its subscription cancelled.
class DashboardRefundCrash : public PaymentCrash {};

TEST_P(DashboardRefundCrash, ADashboardRefundIsRecordedOnce) {
  const double now = wall_now();
  ledger->grant(kTenant, "plus", "pay_p", {.subscription = "sub_p", .period_end = now + 20 * 86400});
  ledger->record_payment("pay_p", kTenant, "plus", 500, "USD", {.subscription = "sub_p"});
  fake.put("subscriptions", "sub_p", core::JsonObject{{"status", "active"}});
  hear_through_a_crash(
      R"({"event":"refund.processed","payload":{"refund":{"entity":{"id":"rfnd_d","payment_id":"pay_p",)"
      R"("amount":500,"notes":[]}}}})");
  EXPECT_EQ(ledger->payment("pay_p")["refunded"], Json(500));
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action = 'billing.refund'"), 1);
  EXPECT_EQ(ledger->row(kTenant)["renewal"], Json("cancelled"));
  EXPECT_EQ(ledger->task("cancel:refunded:sub_p")["state"], Json("done"));
  EXPECT_EQ((*fake.object("subscriptions", "sub_p"))["status"], Json("cancelled"));
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, DashboardRefundCrash, ::testing::Values("refund_recorded", "attempted"));

}  // namespace
