// The operator's payment routes and the billing-portal action over HTTP on a
// hosted application, against the fake payment provider over TLS: bindings,
// checkout sessions and portal sessions as the provider receives them, and
// every refusal answered with its status, never a server error.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/standalone/server/proxy_support.hpp"
#include "support/fake_payments/fake_payments.hpp"
#include "support/fake_provider/test_ca.hpp"
#include "support/scratch.hpp"

namespace {

using namespace proxy_test;
using brindlecoast::core::dumps;
using brindlecoast::core::loads;
using test_support::FakePayments;
using test_support::FakeReply;

// A whole header line with its own CRLF, ready to be placed in a request as it stands. The key
// must match the operator key the application under test is configured with, or the admin routes
// would refuse before any billing check runs.
const std::string kAdmin = "x-pelmora-admin-key: " + std::string(32, 'a') + "\r\n";

// Reads error.type from a reply. A body that is not JSON, or lacks that path, comes back raw, so a
// failed comparison prints what was really answered instead of ending the test with an exception.
std::string code_of(const Reply& reply) {
  try {
    return loads(reply.body).at("error").at("type").as_string();
  } catch (...) {
    return reply.body;
  }
}

// Member order matters here: the certificates are written into dir_, fake_ serves with them and
// logs there, and proxy_ comes last so that the application is destroyed before the provider it
// talks to. Tests call start() first; until then proxy_ is empty and both tenant keys are blank.
class BillingRoutes : public ::testing::Test {
 protected:
  BillingRoutes()
      : certs_(test_support::make_test_certificates(dir_.path())),
        fake_({certs_.cert_file.string(), certs_.key_file.string(), (dir_ / "payments.jsonl").string(), 0}) {}

  // Builds the application in two steps: the first callback fills the configuration, the second
  // adds tenants and keys to the store of the finished application. fake_ already exists by then,
  // so its port can go into the configuration.
  void start(const std::string& api_key = "sk_test_1") {
    proxy_.emplace(
        [&](config::Config& c) {
          hosted(c);
          // The trailing slash is deliberate: the return addresses expected below have a single
          // slash before "dashboard", so the base must be joined without doubling it.
          c.public_url = "https://svc.test/";
          c.durable_state_enabled = true;
          c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'e'), true);
          c.stripe_api_key = api_key;
          c.payment_api_base = "https://127.0.0.1:" + std::to_string(fake_.port());
          // The provider's certificate is signed by the test's own authority, so the client needs
          // this file to accept the TLS connection.
          c.tls_ca_file = certs_.ca_file.string();
          // The only plan on sale. A checkout for any other price, such as price_free, is refused
          // as unknown_plan.
          c.plans = loads(R"({"price_pro":{"priority":2,"policy":{"requests_per_minute":999}}})");
        },
        [&](server::Application& app) {
          app.context().store().create_tenant("t1", policy());
          app.context().store().create_tenant("t2", policy());
          // The portal route is called with a tenant's key rather than the operator's, so each
          // tenant gets one with the "manage" scope.
          key_ = app.context().store().create_key("t1", "client", Json::array({"manage"})).key;
          key2_ = app.context().store().create_key("t2", "client", Json::array({"manage"})).key;
        });
  }
  // The path starts with the tenant and ends with the action, as in "t1/checkout".
  Reply admin(const std::string& path, const std::string& body) {
    return proxy_->call("POST", "/admin/tenants/" + path, kAdmin, body);
  }
  // The body names no customer: the route has to find it from the binding of the tenant that owns
  // the key.
  Reply portal(const std::string& key) {
    return proxy_->call("POST", "/pelmora/v1/billing-portal", "x-pelmora-key: " + key + "\r\n", "{}");
  }
  std::string log() const { return brindlecoast::core::read_file((dir_ / "payments.jsonl").string()); }
  // One row is written for each accepted binding, which lets a test tell a refused call from one
  // that took effect.
  std::int64_t bound_audits() { return count(*proxy_, "SELECT COUNT(*) AS n FROM audit WHERE action = 'billing.bound'"); }

  test_support::ScratchDir dir_;
  test_support::TestCertificates certs_;
  FakePayments fake_;
  std::optional<Proxy> proxy_;
  std::string key_, key2_;
};

TEST_F(BillingRoutes, BindingIsIdempotentPerPairAndRefusedAcrossTenants) {
  start();
  // Repeating the same pair is no conflict: both rounds answer 200 with the same body, and both
  // are audited, hence the count of two.
  for (int i = 0; i < 2; ++i) {
    const Reply bound = admin("t1/billing-bind", R"({"customer":"cus_A1"})");
    EXPECT_EQ(bound.status, 200) << bound.body;
    EXPECT_EQ(bound.body, R"({"tenant":"t1","customer":"cus_A1"})");
  }
  EXPECT_EQ(bound_audits(), 2);
  struct Case {
    std::string path, body;
    int status;
    std::string code;
  };
  // By now cus_A1 belongs to t1, so t2 may not take it and t1 may not switch to cus_B2. A
  // malformed customer, be it a hyphen or an object, is an identifier error, while a missing one
  // is an invalid request.
  const Case cases[] = {
      {"t2/billing-bind", R"({"customer":"cus_A1"})", 409, "billing_binding_conflict"},
      {"t1/billing-bind", R"({"customer":"cus_B2"})", 409, "billing_binding_conflict"},
      {"t2/billing-bind", R"({"customer":"cus-B2"})", 400, "invalid_billing_identifier"},
      {"t2/billing-bind", R"({"customer":{"id":"cus_B2"}})", 400, "invalid_billing_identifier"},
      {"t2/billing-bind", R"({})", 400, "invalid_request"},
      {"t2/billing-bind", R"([)", 400, "invalid_json"},
      {"nobody/billing-bind", R"({"customer":"cus_C3"})", 401, "unknown_tenant"},
  };
  for (const Case& c : cases) {
    const Reply reply = admin(c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body << " " << reply.body;
    EXPECT_EQ(code_of(reply), c.code) << c.path << " " << c.body;
  }
  // Still the two from the loop, as refusals leave no audit row. Binding is purely local, so the
  // provider has seen no request either.
  EXPECT_EQ(bound_audits(), 2);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(BillingRoutes, CheckoutPostsOneOrderedFormWithTheTenantsIdempotencyKey) {
  start();
  const Reply reply = admin("t1/checkout", R"({"idempotency_key":"order-0001","price_id":"price_pro"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json answer = loads(reply.body);
  const auto sent = fake_.requests_to("/v1/checkout/sessions");
  ASSERT_EQ(sent.size(), 1u);
  // rfind with position 0 tests for a prefix: it gives 0 only when the text starts with
  // "cs_test_".
  EXPECT_EQ(answer.at("id").as_string().rfind("cs_test_", 0), 0u);
  EXPECT_EQ(answer.at("checkout_url").as_string(), "https://checkout.payments.test/c/pay/" + answer.at("id").as_string());
  // The tenant is part of the key sent on, so two tenants that both choose "order-0001" do not
  // share one checkout at the provider.
  EXPECT_EQ(sent[0].header("idempotency-key"), "mg-checkout-t1-order-0001");
  // Checkout sends the API key as the Basic user name with an empty password, hence the colon; the
  // portal route sends it as a Bearer token.
  EXPECT_EQ(sent[0].header("authorization"), "Basic " + brindlecoast::core::base64_encode("sk_test_1:"));
  EXPECT_EQ(sent[0].header("content-type"), "application/x-www-form-urlencoded");
  // Compared as one string, so field order counts too. Decoded, the second field reads
  // line_items[0][price]=price_pro. The tenant goes out twice, once on the session and once in the
  // subscription's metadata.
  EXPECT_EQ(sent[0].body,
            "mode=subscription&line_items%5B0%5D%5Bprice%5D=price_pro&line_items%5B0%5D%5Bquantity%5D=1"
            "&client_reference_id=t1&subscription_data%5Bmetadata%5D%5Bpelmora_tenant%5D=t1"
            "&success_url=https%3A%2F%2Fsvc.test%2Fdashboard&cancel_url=https%3A%2F%2Fsvc.test%2Fdashboard");
  EXPECT_NE(log().find(R"(["idempotency-key","mg-checkout-t1-order-0001"])"), std::string::npos);
  EXPECT_EQ(log().find("sk_test_1"), std::string::npos);

  FakeReply refused = FakeReply::json(402, Json::object({{"error", Json::object({{"message", "card declined"}})}}));
  // A successful answer without the checkout address, which must not be passed on as a success.
  FakeReply no_url = FakeReply::json(200, Json::object({{"id", "cs_1"}}));
  struct Case {
    std::string path, body;
    std::optional<FakeReply> provider;
    int status;
    std::string code;
  };
  const std::string good = R"({"idempotency_key":"order-0002","price_id":"price_pro"})";
  // Rows without a provider reply are refused before anything is sent. The idempotency keys fail
  // for being too short, holding a space, or being a number; the plan fails when missing or not
  // configured.
  const Case cases[] = {
      {"nobody/checkout", good, {}, 401, "unknown_tenant"},
      {"t1/checkout", R"({"idempotency_key":"short","price_id":"price_pro"})", {}, 422, "invalid_idempotency_key"},
      {"t1/checkout", R"({"idempotency_key":"order 0002","price_id":"price_pro"})", {}, 422, "invalid_idempotency_key"},
      {"t1/checkout", R"({"idempotency_key":12345678,"price_id":"price_pro"})", {}, 422, "invalid_idempotency_key"},
      {"t1/checkout", R"({"idempotency_key":"order-0002"})", {}, 422, "unknown_plan"},
      {"t1/checkout", R"({"idempotency_key":"order-0002","price_id":"price_free"})", {}, 422, "unknown_plan"},
      {"t1/checkout", good, refused, 502, "billing_provider_error"},
      {"t1/checkout", good, FakePayments::oversized(brindlecoast::service::commerce::PROVIDER_MAX_BODY + 1), 502,
       "billing_response_limit"},
      {"t1/checkout", good, no_url, 400, "invalid_request"},
  };
  for (const Case& c : cases) {
    // The scripted reply must be in place before the call that is to receive it.
    if (c.provider) fake_.script("/v1/checkout/sessions", *c.provider);
    const Reply answer_of = admin(c.path, c.body);
    EXPECT_EQ(answer_of.status, c.status) << c.body << " " << answer_of.body;
    EXPECT_EQ(code_of(answer_of), c.code) << c.body;
    // The provider's own error text must not leak into the answer.
    EXPECT_EQ(answer_of.body.find("card declined"), std::string::npos);
  }
  // The first checkout and the three cases past every check reached the provider.
  EXPECT_EQ(fake_.requests_to("/v1/checkout/sessions").size(), 4u);
}

TEST_F(BillingRoutes, PortalSessionsGoToTheBoundCustomer) {
  start();
  ASSERT_EQ(admin("t1/billing-bind", R"({"customer":"cus_A1"})").status, 200);
  const Reply reply = portal(key_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json answer = loads(reply.body);
  // The url is the only member passed on from the provider's session.
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer.at("url").as_string().rfind("https://billing.payments.test/p/session/bps_", 0), 0u);
  const auto sent = fake_.requests_to("/v1/billing_portal/sessions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk_test_1");
  EXPECT_NE(log().find("customer=cus_A1&return_url=https%3A%2F%2Fsvc.test%2Fdashboard"), std::string::npos);

  // t2 was never bound, so the refusal comes before any provider call.
  const Reply unbound = portal(key2_);
  EXPECT_EQ(unbound.status, 404);
  EXPECT_EQ(code_of(unbound), "billing_customer_not_bound");
  // A provider refusal is the action's failure, not a result.
  fake_.script("/v1/billing_portal/sessions", FakeReply::json(400, Json::object({})));
  EXPECT_EQ(portal(key_).status, 500);
  fake_.script("/v1/billing_portal/sessions", FakePayments::redirect(302, "https://elsewhere.test/"));
  EXPECT_EQ(portal(key_).status, 500);
  // The first session, the 400 and the redirect make three. The unbound call is absent, and the
  // redirect was not followed.
  EXPECT_EQ(fake_.requests_to("/v1/billing_portal/sessions").size(), 3u);
}

TEST_F(BillingRoutes, WithoutAnApiKeyNothingReachesTheProvider) {
  start("");
  // Binding needs no provider, so it works without an API key. It also rules out a missing binding
  // as the reason the portal is refused below.
  ASSERT_EQ(admin("t1/billing-bind", R"({"customer":"cus_A1"})").status, 200);
  const Reply checkout = admin("t1/checkout", R"({"idempotency_key":"order-0001","price_id":"price_pro"})");
  EXPECT_EQ(checkout.status, 503);
  EXPECT_EQ(code_of(checkout), "billing_not_configured");
  const Reply reply = portal(key_);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(code_of(reply), "billing_api_not_configured");
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
