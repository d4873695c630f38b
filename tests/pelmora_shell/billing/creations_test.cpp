// Provider plans, subscriptions and orders against the fake Razorpay API,
// with the plan ids remembered in the ledger; and the signatures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/plans.hpp"
#include "pelmora_shell/plans/ledger_fixture.hpp"
#include "razorpay_fixture.hpp"

namespace {

namespace core = brindlecoast::core;
namespace billing = pelmora_shell::billing;
namespace net = brindlecoast::net;
using billing_test::on_loop;
using core::Json;
using net::HttpClient;
using test_support::Backend;
using test_support::FakeReply;
using test_support::ScopedEnv;

// Joins a ledger on the backend under test with a fake provider, so a test can check both what was
// sent and what was remembered. The suite is parameterised, and its tests run once for each
// backend.
class ProviderCreations : public plans_test::LedgerTest {
 protected:
  ProviderCreations() : api_("PELMORA_RAZORPAY_API", fake.api()) {}

  // Runs one subscription to its end before returning, so calls made one after another reach the
  // fake in that order. The intent is fixed at "upgrade", which is the pelmora_intent expected in
  // the notes.
  Json subscribe(const std::string& tenant, const std::string& product, const std::string& currency,
                 std::optional<double> start_at = {}, const billing::Config& config = billing_test::keys()) {
    return on_loop([&](HttpClient& c) {
      return billing::create_subscription(tenant, product, config, c, *ledger, currency, start_at, "upgrade");
    });
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& target : fake.targets()) out.push_back(target);
    return out;
  }

  // Has to stay above api_: members are constructed in declaration order, and the constructor
  // reads fake.api() to set the override. Destruction runs the other way, so the override goes
  // before the server does.
  test_support::FakeRazorpay fake{{.key_id = "rzp_test_1", .key_secret = "s3cret"}};

 private:
  ScopedEnv api_;
};

TEST_P(ProviderCreations, TheFirstSubscriptionMakesThePlanAndLaterOnesReuseIt) {
  const Json first = subscribe("t-1", "pro", "INR");
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/plans", "/v1/subscriptions"}));
  const auto requests = fake.requests();
  EXPECT_TRUE(core::loads(requests[0].body)
                  .identical(Json::object({{"period", "monthly"},
                                           {"interval", 1},
                                           {"item", Json::object({{"name", "Pelmora Pro"},
                                                                  {"amount", 99900},
                                                                  {"currency", "INR"},
                                                                  {"description", "75M optimized tokens a month"}})},
                                           {"notes", Json::object({{"pelmora_product", "pro"}})}})))
      << requests[0].body;
  // The key joins product, amount and currency, with the amount in the smallest unit: 99900 paise
  // is 999 rupees. A changed price gives a new key and so a new plan, and existing subscriptions
  // are left on the old one.
  const auto plan = ledger->razorpay_plan("pro:99900:INR");
  ASSERT_TRUE(plan);
  // The plan is billed every month, so a total_count of 120 covers ten years. The notes carry
  // tenant, product, currency and intent, whereas the plan's own notes name the product alone,
  // because tenants share it.
  EXPECT_TRUE(core::loads(requests[1].body)
                  .identical(Json::object({{"plan_id", *plan},
                                           {"total_count", 120},
                                           {"quantity", 1},
                                           {"customer_notify", 1},
                                           {"notes", Json::object({{"pelmora_tenant", "t-1"},
                                                                   {"pelmora_product", "pro"},
                                                                   {"pelmora_currency", "INR"},
                                                                   {"pelmora_intent", "upgrade"}})}})))
      << requests[1].body;
  EXPECT_EQ(first.at("plan_id"), Json(*plan));

  // A different tenant gets the same plan from the ledger, and the list of paths shows that no
  // second plan request was made.
  const Json second = subscribe("t-2", "pro", "INR");
  EXPECT_EQ(second.at("plan_id"), Json(*plan));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/plans", "/v1/subscriptions", "/v1/subscriptions"}));
  // Another currency is another price and so another plan.
  subscribe("t-2", "pro", "USD");
  EXPECT_EQ(ledger->razorpay_plan("pro:1000:USD"), fake.ids("plans").back());
}

TEST_P(ProviderCreations, AStartTimeIsSentInWholeSecondsOnlyWhenSet) {
  struct Case {
    std::optional<double> start_at;
    Json sent;  // null: no start_at member
  };
  // The fraction is dropped, not rounded: 1800000000.9 is sent as 1800000000. Zero counts as not
  // set, so the member is missing from the body and not sent as 0. Infinity has no whole number of
  // seconds and raises.
  const std::vector<Case> cases = {{1800000000.9, 1800000000}, {0.0, nullptr}, {std::nullopt, nullptr}};
  for (const Case& c : cases) {
    ASSERT_TRUE(subscribe("t-1", "plus", "USD", c.start_at).is_object());
    const Json body = core::loads(fake.requests().back().body);
    // find() gives a null pointer for a missing member, which keeps "absent" apart from a start_at
    // that is present with a null value.
    const Json* start = body.find("start_at");
    if (c.sent.is_null()) {
      EXPECT_EQ(start, nullptr);
    } else {
      ASSERT_NE(start, nullptr);
      EXPECT_TRUE(start->identical(c.sent));
    }
  }
  EXPECT_THROW(subscribe("t-1", "plus", "USD", std::numeric_limits<double>::infinity()), core::InvalidValue);
}

TEST_P(ProviderCreations, RefusalsGiveNoneAndRememberNothing) {
  billing::Config no_secret = billing_test::keys();
  no_secret.key_secret.clear();
  EXPECT_TRUE(subscribe("t-1", "pro", "INR", {}, no_secret).is_null());
  EXPECT_TRUE(fake.requests().empty());

  // A plan answered without an id, then one refused.
  fake.script("/v1/plans", FakeReply::json(200, Json::object({{"entity", "plan"}})));
  EXPECT_TRUE(subscribe("t-1", "pro", "INR").is_null());
  fake.script("/v1/plans", FakeReply::json(400, Json::object({{"error", Json::object()}})));
  EXPECT_TRUE(subscribe("t-1", "pro", "INR").is_null());
  FakeReply moved;
  moved.status = 302;
  moved.headers = {{"location", "https://elsewhere.test/v1/plans"}};
  fake.script("/v1/plans", moved);
  EXPECT_TRUE(subscribe("t-1", "pro", "INR").is_null());
  EXPECT_EQ(ledger->razorpay_plan("pro:99900:INR"), std::nullopt);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/plans", "/v1/plans", "/v1/plans"}));

  // The plan made, the subscription refused.
  fake.script("/v1/subscriptions", FakeReply::json(400, Json::object({{"error", Json::object()}})));
  EXPECT_TRUE(subscribe("t-1", "pro", "INR").is_null());
  // The plan is remembered even though its subscription failed, so a later attempt reuses it and
  // does not make a duplicate at the provider.
  EXPECT_TRUE(ledger->razorpay_plan("pro:99900:INR"));

  // Pay as you go is sold through an order, as in the next test, and has no monthly plan. Asking
  // for one raises, where a provider's refusal gives null.
  EXPECT_THROW(on_loop([&](HttpClient& c) {
                 return billing::ensure_plan("payg", billing_test::keys(), c, *ledger, "USD");
               }),
               core::MissingKey);
  // A success whose body is not JSON reaches the caller.
  FakeReply page;
  page.headers = {{"content-type", "text/html"}};
  page.chunks = {{"<html></html>", 0}};
  fake.script("/v1/subscriptions", page);
  // The plan is in the ledger by now, so the first request of this call is the subscription itself
  // and meets the scripted page.
  EXPECT_THROW(subscribe("t-1", "pro", "INR"), core::InvalidValue);
}

TEST_P(ProviderCreations, OrdersCarryAReceiptOfFortyCodePoints) {
  const billing::Config keys = billing_test::keys();
  // The time is fixed, which makes the receipt predictable: its fraction is dropped and 1700000000
  // ends the text.
  auto order = [&](const std::string& tenant, const std::string& product, const std::string& currency) {
    return on_loop(
        [&](HttpClient& c) { return billing::create_order(tenant, product, keys, c, currency, 1700000000.75); });
  };
  // Currency codes are matched exactly, so "usd" is refused like the unknown product "gold". Both
  // give null before any request is made.
  EXPECT_TRUE(order("t-42", "payg", "usd").is_null());
  EXPECT_TRUE(order("t-42", "gold", "USD").is_null());
  EXPECT_TRUE(fake.requests().empty());

  const Json placed = order("t-42", "payg", "INR");
  ASSERT_TRUE(placed.is_object());
  EXPECT_EQ(placed.at("amount"), Json(49900));
  EXPECT_TRUE(core::loads(fake.requests().back().body)
                  .identical(Json::object({{"amount", 49900},
                                           {"currency", "INR"},
                                           {"receipt", "pm-t-42-1700000000"},
                                           {"notes", Json::object({{"pelmora_tenant", "t-42"},
                                                                   {"pelmora_product", "payg"},
                                                                   {"pelmora_currency", "INR"}})}})));
  struct Case {
    std::string tenant;
    std::string receipt;
  };
  const std::string t36(36, 'a');
  const std::string accented = std::string(30, 'b') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  // The receipt is "pm-", the tenant, "-" and the time, cut to 40 code points. A tenant of 36
  // letters leaves room for the dash but no digit, since 3 + 36 + 1 = 40; 35 letters leave one
  // digit. The accented tenant has 38 letters and keeps 37, which makes 47 bytes, so a cut by
  // bytes would fail here.
  const std::vector<Case> cases = {
      {t36, "pm-" + t36 + "-"},
      {std::string(35, 'a'), "pm-" + std::string(35, 'a') + "-1"},
      {std::string(50, 'c'), "pm-" + std::string(37, 'c')},
      {accented, "pm-" + std::string(30, 'b') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(order(c.tenant, "max", "USD").is_object());
    const std::string receipt = core::loads(fake.requests().back().body).at("receipt").as_string();
    EXPECT_EQ(receipt, c.receipt);
    EXPECT_EQ(core::text::length(receipt), 40u);
  }
  // An answer with a failing status gives null, but a provider that cannot be reached raises
  // UpstreamError, so callers of create_order have to handle both.
  fake.script("/v1/orders", FakeReply::json(502, Json::object()));
  EXPECT_TRUE(order("t-42", "payg", "USD").is_null());
  ScopedEnv closed("PELMORA_RAZORPAY_API", "http://127.0.0.1:1/v1");
  EXPECT_THROW(order("t-42", "payg", "USD"), net::UpstreamError);
}

// Fifty checkouts of one new plan at once: each creates a plan at the
// provider, the ledger keeps one, and every subscription goes on that one.
TEST_P(ProviderCreations, FirstSubscriptionsConcurrentKeepOnePlan) {
  constexpr int N = 50;
  // Sized in advance so that each maker writes to its own slot and the vector never reallocates
  // while the makers run.
  std::vector<Json> made(N);
  std::vector<std::string> failures;
  net::EventLoop loop(8);
  loop.run([&]() -> net::Task<void> {
    HttpClient client(co_await net::current_executor(), billing_test::test_client());
    const billing::Config keys = billing_test::keys();
    int done = 0;
    net::Event finished(co_await net::current_executor());
    // A coroutine made from a lambda reads its captures from the closure, not from a copy in its
    // frame. The closures are therefore kept in this vector, which lives until all makers have
    // finished; a temporary closure would leave i dangling after the first suspension.
    std::vector<std::function<net::Task<void>()>> makers;
    makers.reserve(N);
    for (int i = 0; i < N; ++i) {
      makers.emplace_back([&, i]() -> net::Task<void> {
        // A failure is recorded and not passed on, so the counter below still advances and the
        // waiting loop can end.
        try {
          made[static_cast<std::size_t>(i)] =
              co_await billing::create_subscription("t-" + std::to_string(i), "max", keys, client, *ledger, "INR");
        } catch (const std::exception& e) {
          failures.push_back(e.what());
        }
        ++done;
        finished.notify();
      });
    }
    // All makers are started before any is awaited, so they can overlap. The loop tests the
    // counter again after each wake-up, so several finishing together do no harm, and the client
    // is closed once none of them needs it.
    for (auto& make : makers) loop.spawn(make());
    while (done < N) co_await finished.wait();
    client.close();
  }());
  EXPECT_TRUE(failures.empty()) << failures.front();
  // Every subscription must carry the plan the ledger kept, including those whose maker had
  // created another plan and lost the race to store it.
  const auto kept = ledger->razorpay_plan("max:199900:INR");
  ASSERT_TRUE(kept);
  for (const Json& subscription : made) {
    ASSERT_TRUE(subscription.is_object());
    EXPECT_EQ(subscription.at("plan_id"), Json(*kept));
  }
  // The number of plans at the provider depends on timing, as a maker that starts late may find
  // one already stored, so the test asks for at least one. The number of subscriptions is exact.
  EXPECT_GE(fake.ids("plans").size(), 1u);
  EXPECT_EQ(fake.ids("subscriptions").size(), static_cast<std::size_t>(N));
}

// Runs the suite against both a SQLite file and Postgres, since keeping a single plan under
// concurrency relies on how each database settles competing writes.
INSTANTIATE_TEST_SUITE_P(Backends, ProviderCreations, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

TEST(ProductTexts, EachProductsPopUpText) {
  // The three monthly products mention 30 days, while pay as you go gives tokens without a period.
  // The escaped bytes are the UTF-8 form of a long dash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plus", "Pelmora Plus \xe2\x80\x94 30 days, 25M optimized tokens"},
      {"pro", "Pelmora Pro \xe2\x80\x94 30 days, 75M optimized tokens"},
      {"max", "Pelmora Max \xe2\x80\x94 30 days, 250M optimized tokens"},
      {"payg", "Pelmora Pay as you go \xe2\x80\x94 20M optimized tokens"},
  };
  for (const auto& [product, text] : cases) EXPECT_EQ(billing::description(product), text);
  EXPECT_THROW(billing::description("gold"), core::MissingKey);
  EXPECT_EQ(billing::plan_key("plus", "USD"), "plus:500:USD");
}

TEST(Signatures, WebhookAndCheckout) {
  const std::string body = R"({"event":"payment.captured"})";
  const std::string good = test_support::sign_webhook("whsec", body);
  std::string upper = good;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(billing::verify_signature("whsec", body, good));
  // The signature is compared as exact text, so the same hex digits in upper case are refused, and
  // so is a signature with its end cut off.
  EXPECT_FALSE(billing::verify_signature("whsec", body, upper));
  EXPECT_FALSE(billing::verify_signature("whsec", body + " ", good));
  EXPECT_FALSE(billing::verify_signature("other", body, good));
  EXPECT_FALSE(billing::verify_signature("whsec", body, good.substr(0, 63)));
  EXPECT_FALSE(billing::verify_signature("whsec", body, ""));

  // Written out as a constant and not computed by the test helper, so a mistake shared by the
  // helper and the code under test would still show up. It belongs to the secret "ks", pay_1 and
  // sub_1.
  const std::string pair = "65a31027d1643b22d24e195552aa944cfc51323efd1339bb89e3790f7db98e57";
  struct Case {
    std::string secret, payment, signature;
    std::optional<std::string_view> subscription, order;
    bool valid;
  };
  const std::string order_signed = test_support::sign_checkout("ks", "pay_1", "", "order_1");
  // An empty subscription id counts as absent and the order is used instead. When both are given
  // the subscription decides, so a signature made for the order fails once sub_1 is present. An
  // empty secret, payment or signature is refused, and so is a call with neither id.
  const std::vector<Case> cases = {
      {"ks", "pay_1", pair, "sub_1", std::nullopt, true},
      {"ks", "pay_1", pair, "sub_1", "order_1", true},  // a subscription id wins
      {"ks", "pay_1", order_signed, std::nullopt, "order_1", true},
      {"ks", "pay_1", order_signed, "", "order_1", true},
      {"ks", "pay_1", order_signed, "sub_1", "order_1", false},
      {"ks", "", pair, "sub_1", std::nullopt, false},
      {"", "pay_1", pair, "sub_1", std::nullopt, false},
      {"ks", "pay_1", "", "sub_1", std::nullopt, false},
      {"ks", "pay_1", pair, "", "", false},
      {"ks", "pay_2", pair, "sub_1", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payment + " " + std::string(c.subscription.value_or("-")) + " " + std::string(c.order.value_or("-")));
    EXPECT_EQ(billing::verify_checkout(c.secret, c.payment, c.signature, c.subscription, c.order), c.valid);
  }
}

}  // namespace
