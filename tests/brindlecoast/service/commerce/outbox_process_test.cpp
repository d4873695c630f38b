// The outbox and reconciliation driven from the command line (`devtool
// commerce enqueue`, `deliver` and `reconcile`) against the fake provider
// over TLS, on every database a second process can open: the answers of
// each step, a driver killed with SIGKILL at twenty points of a thousand
// deliveries, restarted each time, leaving every row delivered once, and a
// reconciler killed in the middle of its passes leaving the inbox and the
// tenants agreeing with the provider.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/service/durable/durable_testing.hpp"
#include "support/fake_payments/fake_payments.hpp"
#include "support/fake_provider/test_ca.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::commerce {
namespace {

using core::Json;
using test_support::FakePayments;

class CommerceProcess : public durable::testing::DurableTest {
 protected:
  void SetUp() override {
    DurableTest::SetUp();
    if (!store_) return;
    if (memory()) GTEST_SKIP() << "an in-memory database is out of another process's reach";
    tenant("t1");
    certs_ = test_support::make_test_certificates(dir_.path());
    fake_.emplace(test_support::FakePaymentsOptions{certs_.cert_file.string(), certs_.key_file.string(), "", 0});
  }
  std::vector<std::string> deliver_argv(const std::vector<std::string>& id = {},
                                        const std::string& command = "deliver") const {
    std::vector<std::string> argv{test_support::built_executable("tests/devtool"), "commerce", command};
    argv.insert(argv.end(), id.begin(), id.end());
    argv.insert(argv.end(), {"--database", db_->url(), "--api-base", "https://127.0.0.1:" + std::to_string(fake_->port()),
                             "--ca", certs_.ca_file.string(), "--api-key", "sk_test_1"});
    return argv;
  }
  test_support::ProcessResult enqueue(const std::string& id, const std::string& payload) const {
    return test_support::run_process(
        {test_support::built_executable("tests/devtool"), "commerce", "enqueue", id, "--database", db_->url(),
         "--key", durable::testing::kKey, "--tenant", "t1"},
        payload);
  }
  std::int64_t receipts() const {
    std::int64_t total = 0;
    for (const auto& [key, receipt] : fake_->meter()) total += receipt.receipts;
    return total;
  }

  test_support::ScratchDir dir_;
  test_support::TestCertificates certs_;
  std::optional<FakePayments> fake_;
};

TEST_P(CommerceProcess, EnqueueAndDeliverAnswerAsTheOutboxDoes) {
  const std::string pending = R"({"id":"m1","state":"pending"})";
  EXPECT_EQ(enqueue("m1", R"({"b":1,"a":2})").out, pending + "\n");
  EXPECT_EQ(enqueue("m1", R"({"a":2,"b":1})").out, pending + "\n");
  EXPECT_EQ(count("pelmora_billing_outbox"), 1);
  const auto collision = enqueue("m1", R"({"a":3})");
  EXPECT_EQ(collision.status, 1);
  EXPECT_NE(collision.out.find("meter_id_collision"), std::string::npos) << collision.out;

  EXPECT_EQ(test_support::run_process(deliver_argv({"m1"})).out, "{\"delivered\":true,\"duplicate\":false}\n");
  EXPECT_EQ(test_support::run_process(deliver_argv({"m1"})).out, "{\"delivered\":true,\"duplicate\":true}\n");
  const auto meter = fake_->meter();
  ASSERT_EQ(meter.size(), 1u);
  EXPECT_EQ(meter.at("m1").receipts, 1);
  EXPECT_EQ(meter.at("m1").body, "identifier=m1&payload%5Ba%5D=2&payload%5Bb%5D=1");
  EXPECT_EQ(fake_->requests().at(0).header("idempotency-key"), "m1");
}

TEST_P(CommerceProcess, ADriverKilledAtTwentyPointsDeliversEveryEventOnce) {
  constexpr int kEvents = 1000;
  constexpr int kKills = 20;
  for (int i = 0; i < kEvents; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "e%04d", i);
    of(store()).enqueue_usage("t1", id, Json::object({{"n", i}}));
  }
  // Kill points by the provider's receipts, drawn at random and spread over
  // the run: the driver dies at the first receipt past each.
  std::mt19937 random(std::random_device{}());
  std::vector<int> points;
  std::uniform_int_distribution<int> draw(1, kEvents - 1);
  for (int i = 0; i < kKills; ++i) points.push_back(draw(random));
  std::sort(points.begin(), points.end());
  SCOPED_TRACE("kill points from " + std::to_string(points.front()) + " to " + std::to_string(points.back()));
  int kills = 0;
  for (int point : points) {
    const pid_t driver = test_support::start_process(deliver_argv(), (dir_ / "driver.log").string());
    ASSERT_GT(driver, 0);
    bool reached = false;
    int status = 0;
    // Until the point is reached or the driver has nothing left (a point
    // below the receipts of an earlier run).
    while (!(reached = receipts() >= point)) {
      if (waitpid(driver, &status, WNOHANG) == driver) break;
      usleep(200);
    }
    if (reached) {
      kill(driver, SIGKILL);
      waitpid(driver, &status, 0);
      ++kills;
    }
  }
  const auto last = test_support::run_process(deliver_argv());
  ASSERT_EQ(last.status, 0) << last.out << last.err;
  EXPECT_EQ(rows("SELECT id FROM pelmora_billing_outbox WHERE state <> 'delivered' OR attempts <> 1").size(), 0u);
  const auto meter = fake_->meter();
  EXPECT_EQ(meter.size(), static_cast<std::size_t>(kEvents));
  // A key arrives again only when a kill fell between its receipt and the
  // commit: at most one repeat per kill.
  EXPECT_LE(receipts() - kEvents, kills);
  for (const auto& [key, receipt] : meter) EXPECT_LE(receipt.receipts, 1 + kills) << key;
}

TEST_P(CommerceProcess, AReconcilerKilledMidPassLeavesInboxAndTenantsAgreeing) {
  constexpr int kTenants = 10;
  constexpr int kEvents = 30;  // per tenant
  constexpr int kKills = 10;
  const std::string plans = R"({"price_pro":{"priority":1,"policy":{"requests_per_minute":999}}})";
  const auto subscription = [](int i, const std::string& status) {
    return core::loads(R"({"customer":"cus_R)" + std::to_string(i) + R"(","status":")" + status +
                       R"(","items":{"data":[{"price":{"id":"price_pro"}}]}})");
  };
  const auto receive = [&](const std::string& id, int i) {
    of(store()).receive(core::loads(R"({"id":")" + id + R"(","type":"customer.subscription.updated",)"
                                    R"("data":{"object":{"id":"sub_R)" + std::to_string(i) + R"(","customer":"cus_R)" +
                                    std::to_string(i) + R"("}}})")
                            .as_object());
  };
  // Every tenant on the paid plan first, then the provider cancels the odd
  // ones: their passes end in a cancellation, which must be recorded once.
  for (int i = 0; i < kTenants; ++i) {
    const std::string n = std::to_string(i);
    tenant("r" + n);
    exec("INSERT INTO pelmora_billing_customers (customer, tenant) VALUES (:c, :t)", {{"c", "cus_R" + n}, {"t", "r" + n}});
    fake_->put("subscriptions", "sub_R" + n, subscription(i, "active"));
    receive("evt_R" + n + "first", i);
  }
  std::vector<std::string> argv = deliver_argv({}, "reconcile");
  argv.insert(argv.end(), {"--plans", plans});
  ASSERT_EQ(test_support::run_process(argv).out, "{\"applied\":10,\"duplicates\":0}\n");
  for (int i = 1; i < kTenants; i += 2) fake_->put("subscriptions", "sub_R" + std::to_string(i), subscription(i, "canceled"));
  for (int k = 0; k < kEvents; ++k) {
    for (int i = 0; i < kTenants; ++i) receive("evt_R" + std::to_string(i) + "n" + std::to_string(k), i);
  }

  // Kill points by the provider's answers, drawn at random over the pass.
  const std::size_t asked = fake_->requests().size();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> draw(1, kTenants * kEvents - 1);
  std::vector<int> points;
  for (int i = 0; i < kKills; ++i) points.push_back(draw(random));
  std::sort(points.begin(), points.end());
  SCOPED_TRACE("kill points from " + std::to_string(points.front()) + " to " + std::to_string(points.back()));
  for (int point : points) {
    const pid_t driver = test_support::start_process(argv, (dir_ / "reconciler.log").string());
    ASSERT_GT(driver, 0);
    int status = 0;
    bool reached = false;
    while (!(reached = fake_->requests().size() - asked >= static_cast<std::size_t>(point))) {
      if (waitpid(driver, &status, WNOHANG) == driver) break;
      usleep(200);
    }
    if (reached) {
      kill(driver, SIGKILL);
      waitpid(driver, &status, 0);
    }
  }
  const auto last = test_support::run_process(argv);
  ASSERT_EQ(last.status, 0) << last.out << last.err;

  // Every event applied exactly once, each with its audit row.
  EXPECT_EQ(count("pelmora_billing_inbox", "state <> 'applied'"), 0);
  EXPECT_EQ(count("audit", "action = 'billing.reconciled'"), kTenants * (kEvents + 1));
  EXPECT_EQ(count("pelmora_subscriptions"), kTenants);
  for (int i = 0; i < kTenants; ++i) {
    const std::string n = std::to_string(i);
    SCOPED_TRACE("tenant r" + n);
    const bool canceled = i % 2 == 1;
    const storage::TenantRecord record = admin().tenant("r" + n);
    EXPECT_EQ(record.subscription, canceled ? "canceled" : "active");
    EXPECT_EQ(record.policy.at("requests_per_minute").as_int(), canceled ? 60 : 999);
    EXPECT_EQ(rows("SELECT status FROM pelmora_subscriptions WHERE id = :id", {{"id", "sub_R" + n}}).at(0).at(0).as_text(),
              canceled ? "canceled" : "active");
    // The cancellation's return to the default policy is recorded once.
    EXPECT_EQ(count("audit", "action = 'subscription.updated' AND tenant = :t", {{"t", "r" + n}}), canceled ? 1 : 0);
  }
}

std::vector<durable::testing::Variant> reachable_variants() {
  std::vector<durable::testing::Variant> out;
  for (const auto& variant : durable::testing::all_variants()) {
    if (variant.backend != test_support::Backend::SqliteMemory) out.push_back(variant);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Backends, CommerceProcess, ::testing::ValuesIn(reachable_variants()),
                         durable::testing::variant_name);

}  // namespace
}  // namespace brindlecoast::service::commerce
