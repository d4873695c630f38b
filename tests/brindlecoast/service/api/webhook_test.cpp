// The payment webhook route: unguarded, verified before anything else, then
// reconciled against the provider or applied directly.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <thread>

#include "api_support.hpp"
#include "brindlecoast/core/crypto.hpp"
#include "brindlecoast/core/digest.hpp"
#include "support/fake_payments/fake_payments.hpp"
#include "support/fake_provider/test_ca.hpp"

namespace api_test {
namespace {

// The MAC covers the decimal timestamp, a dot and the exact bytes of the body, so a test has to
// deliver the very string it signed. `age` moves the timestamp into the past before signing, so an
// aged header still carries a matching MAC: with an age of 301 only the age itself can get the
// delivery refused.
std::string signed_header(const std::string& body, std::int64_t age = 0) {
  const std::string t = std::to_string(static_cast<std::int64_t>(std::time(nullptr)) - age);
  return "t=" + t + ",v1=" + core::hex_lower(core::hmac_sha256("hooksecret", t + "." + body));
}

// Each call builds its own client, so calls from several threads share nothing but the server. An
// empty signature leaves the header out altogether; it is not sent with an empty value.
Reply deliver(ApiServer& server, const std::string& body, const std::string& signature,
              const std::string& method = "POST") {
  // A provider read may wait its full 10 s before the route answers, so the
  // client waits longer than that.
  Client client(server.port(), 30'000);
  client.send(request_text(method, "/billing/webhook",
                           signature.empty() ? "" : "stripe-signature: " + signature + "\r\n", body));
  return client.read();
}

// Joins the status and the error type into one string, such as "400 invalid_webhook_signature", so
// that a single comparison checks both.
std::string error_of(const Reply& reply) {
  return std::to_string(reply.status) + " " + core::loads(reply.body).at("error").at("type").as_string();
}

// Names its tenant in the metadata and its status in the object itself, which is all the direct
// mode needs. The reconciled events further down carry only a customer and an object id.
const std::string kCanceled =
    R"({"id":"evt_1","type":"customer.subscription.updated","created":100,)"
    R"("data":{"object":{"status":"canceled","metadata":{"pelmora_tenant":"t1"}}}})";

// Hosted deployments need an operator token of 32 characters or more.
void host_mode(config::Config& c) {
  // The token is 40 characters, past the minimum of 32.
  c.hosted = true;
  c.admin_token = std::string(40, 'a');
}

// Leaves the provider's API key unset. Without hosting, such a server applies events directly;
// hosted, it has nothing to reconcile with and refuses them. The lambda copies both arguments
// because it is returned inside the options and outlives this call.
Options direct(bool hosted, const std::string& secret = "hooksecret") {
  Options options;
  options.configure = [hosted, secret](config::Config& c) {
    c.stripe_webhook_secret = secret;
    if (hosted) host_mode(c);
  };
  return options;
}

// Hosted with a key: every event is reconciled against the fake provider on
// `port`, trusted through the test authority, with one plan "price_pro".
Options reconciling(std::uint16_t port, const test_support::TestCertificates& certs) {
  Options options;
  // The port and the path are captured by value, since the lambda runs after this function has
  // returned and `certs` may be out of reach by then.
  options.configure = [port, ca = certs.ca_file.string()](config::Config& c) {
    c.stripe_webhook_secret = "hooksecret";
    c.stripe_api_key = "sk_test_1";
    host_mode(c);
    // The plan is keyed by the price id that a subscription's items carry. Its limit of 999
    // differs from the 60 a tenant has without a plan, so a test can tell from the policy whether
    // the plan took effect.
    c.plans = core::loads(R"({"price_pro":{"priority":2,"policy":{"requests_per_minute":999}}})");
    c.payment_api_base = "https://127.0.0.1:" + std::to_string(port);
    c.tls_ca_file = ca;
  };
  return options;
}

TEST(BillingWebhook, DirectModeAppliesOnceAndRefusesBadDeliveries) {
  ApiServer server(direct(false));
  Reply first = deliver(server, kCanceled, signed_header(kCanceled));
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"received":true,"applied":true})");
  // The same event id again is acknowledged but not applied a second time, so a sender that
  // repeats a delivery gets a success and changes nothing.
  EXPECT_EQ(deliver(server, kCanceled, signed_header(kCanceled)).body, R"({"received":true,"applied":false})");
  // Three signature failures follow: a matching MAC that is 301 seconds old, a good header with a
  // stray trailing comma, and no header at all. All get the same answer, so the reply does not
  // tell them apart.
  EXPECT_EQ(error_of(deliver(server, kCanceled, signed_header(kCanceled, 301))), "400 invalid_webhook_signature");
  EXPECT_EQ(error_of(deliver(server, kCanceled, signed_header(kCanceled) + ",")), "400 invalid_webhook_signature");
  EXPECT_EQ(error_of(deliver(server, kCanceled, "")), "400 invalid_webhook_signature");
  // One byte more than 1 MiB (1,048,576). It is signed correctly, so the refusal can only come
  // from its size.
  const std::string huge(1'048'577, ' ');
  EXPECT_EQ(error_of(deliver(server, huge, signed_header(huge))), "413 request_too_large");
  EXPECT_EQ(deliver(server, kCanceled, signed_header(kCanceled), "GET").status, 405);
  // Invalid members inside a verified event are the client's fault.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"id":"evt_9","type":"customer.subscription.updated","data":{"object":{"status":"canceled",)"
       R"("metadata":{"pelmora_tenant":"t1"}}}})",
       "400 invalid_request"},
      {R"({"id":"evt_9","type":"customer.subscription.updated","created":"soon","data":{"object":{}}})",
       "422 subscription_tenant_missing"},
      {R"({"id":"evt_9","type":"customer.subscription.updated","created":1,"data":{"object":{"status":5,)"
       R"("metadata":{"pelmora_tenant":"t1"}}}})",
       "400 invalid_request"},
      {R"({"id":"evt_9","type":"customer.subscription.updated","created":1,"data":"x"})",
       "422 subscription_tenant_missing"},
      {R"({"id":"evt_9","type":"customer.subscription.created","created":1,"data":{"object":{"status":"active",)"
       R"("metadata":{"pelmora_tenant":"t1"},"items":{"data":[7,{"price":null}]}}}})",
       "422 subscription_plan_unknown"},
      {R"({"id":"evt_9","type":"customer.subscription.updated","created":1,"data":{"object":{"status":"canceled",)"
       R"("metadata":{"pelmora_tenant":"nobody"}}}})",
       "401 unknown_tenant"},
  };
  // Every body is signed correctly, so each refusal comes from the contents. The cases also pin
  // the order of the checks: the one with "created" set to "soon" has no tenant either, and the
  // missing tenant is what gets reported. They can share the id evt_9 because a refused event is
  // not stored and so cannot turn the next one into a duplicate.
  for (const auto& [body, expected] : bad) EXPECT_EQ(error_of(deliver(server, body, signed_header(body))), expected) << body;
  // The one row is evt_1 from the first delivery; neither its repeat nor a refused event added
  // another.
  EXPECT_EQ(server.rows("SELECT id FROM billing_events").size(), 1U);
  // Nothing went through the guard: no request record.
  EXPECT_TRUE(server.records().empty());
}

TEST(BillingWebhook, ModeIsChosenAfterVerification) {
  {
    // With an empty webhook secret there is nothing to verify against, so even a well-formed
    // signature gets the 503.
    ApiServer server(direct(true, ""));
    EXPECT_EQ(error_of(deliver(server, kCanceled, signed_header(kCanceled))), "503 billing_not_configured");
  }
  ApiServer server(direct(true));
  EXPECT_EQ(error_of(deliver(server, kCanceled, signed_header(kCanceled))),
            "503 billing_authoritative_reconciliation_not_configured");
  // The server that has just answered 503 to a good signature answers 400 to a stale one. That
  // shows the signature is checked before the mode: an unverified sender learns nothing about how
  // billing is set up.
  EXPECT_EQ(error_of(deliver(server, kCanceled, signed_header(kCanceled, 400))), "400 invalid_webhook_signature");
  EXPECT_TRUE(server.rows("SELECT id FROM billing_events").empty());
}

TEST(BillingWebhook, HostedWithAKeyRecordsAndReconcilesAgainstTheProvider) {
  test_support::ScratchDir certs_dir{"pelmora-payments-"};
  const test_support::TestCertificates certs = test_support::make_test_certificates(certs_dir.path());
  test_support::FakePayments fake({certs.cert_file.string(), certs.key_file.string(), "", 0});
  // Sets the object the fake provider currently holds. Calling it again for the same id replaces
  // the object, which is how the test changes the provider's state between two deliveries.
  const auto set = [&](const std::string& resource, const std::string& id, const std::string& json) {
    fake.put(resource, id, core::loads(json));
  };
  set("subscriptions", "sub_1",
      R"({"id":"sub_1","customer":"cus_A1","status":"active","items":{"data":[{"price":{"id":"price_pro"}}]}})");
  ApiServer server(reconciling(fake.port(), certs));
  server.context->store().ensure_tenant("t2");
  // The events below carry a customer and no tenant metadata, so this row is what ties them to t1.
  server.rows("INSERT INTO pelmora_billing_customers (customer, tenant) VALUES ('cus_A1', 't1')");

  const std::string created = R"({"id":"evt_2","type":"customer.subscription.created",)"
                              R"("data":{"object":{"id":"sub_1","customer":"cus_A1"}}})";
  // The first answer gives the state as pending although its reconciliation has been applied. Only
  // the second delivery, which finds the row already there, reports it as applied, and it does not
  // reconcile again.
  EXPECT_EQ(deliver(server, created, signed_header(created)).body,
            R"({"received":true,"duplicate":false,"state":"pending","id":"evt_2",)"
            R"("reconciliation":{"applied":true,"source":"authoritative_provider_object"}})");
  EXPECT_EQ(deliver(server, created, signed_header(created)).body,
            R"({"received":true,"duplicate":true,"state":"applied","id":"evt_2",)"
            R"("reconciliation":{"applied":false,"duplicate":true}})");
  storage::Store& store = server.context->store();
  EXPECT_EQ(store.tenant("t1").subscription, "active");
  // The event holds neither a status nor a price, so both the "active" above and this limit must
  // have come from the provider's object.
  EXPECT_EQ(store.tenant("t1").policy.at("requests_per_minute").as_int(), 999);

  // Keys reordered: a duplicate; a changed value under the id: 409.
  const std::string reordered = R"({"type":"customer.subscription.created","id":"evt_2",)"
                                R"("data":{"object":{"customer":"cus_A1","id":"sub_1"}}})";
  // Events are compared as JSON values, not as bytes: the same members in another order are the
  // same event, while one added member under a known id is a collision.
  EXPECT_EQ(core::loads(deliver(server, reordered, signed_header(reordered)).body).at("duplicate"), Json(true));
  const std::string changed = R"({"id":"evt_2","type":"customer.subscription.created","livemode":true,)"
                              R"("data":{"object":{"id":"sub_1","customer":"cus_A1"}}})";
  EXPECT_EQ(error_of(deliver(server, changed, signed_header(changed))), "409 billing_event_id_collision");

  set("subscriptions", "sub_1",
      R"({"id":"sub_1","customer":"cus_A1","status":"canceled","items":{"data":[{"price":{"id":"price_pro"}}]}})");
  // The event does not say that the subscription was canceled; the status is read from the
  // provider. With it the plan's limit is withdrawn and the policy is back at 60.
  const std::string canceled = R"({"id":"evt_3","type":"customer.subscription.updated",)"
                               R"("data":{"object":{"id":"sub_1","customer":"cus_A1"}}})";
  EXPECT_EQ(deliver(server, canceled, signed_header(canceled)).status, 200);
  EXPECT_EQ(store.tenant("t1").subscription, "canceled");
  EXPECT_EQ(store.tenant("t1").policy.at("requests_per_minute").as_int(), 60);

  // The provider failing: a server error, the row stays pending, and the next
  // delivery applies it.
  const std::string invoice = R"({"id":"evt_4","type":"invoice.paid","data":{"object":{"id":"in_1","customer":"cus_A1"}}})";
  // The fake holds no in_1 yet, so the provider read fails. The event's row is written before that
  // read and survives the failure as pending, which lets the same delivery succeed once the object
  // exists.
  EXPECT_EQ(deliver(server, invoice, signed_header(invoice)).status, 500);
  EXPECT_EQ(server.rows("SELECT state FROM pelmora_billing_inbox WHERE id = 'evt_4'").at(0).at(0).as_text(), "pending");
  set("invoices", "in_1", R"({"id":"in_1","customer":"cus_A1","status":"paid"})");
  EXPECT_EQ(core::loads(deliver(server, invoice, signed_header(invoice)).body).at("reconciliation").at("applied"),
            Json(true));

  // An unhandled type is ignored without a provider call.
  const std::size_t asked = fake.requests().size();
  // The count taken just before this event must still hold after it, which proves the provider was
  // not asked.
  const std::string ignored = R"({"id":"evt_5","type":"customer.created","data":{"object":{}}})";
  EXPECT_EQ(deliver(server, ignored, signed_header(ignored)).body, R"({"ignored":true})");
  EXPECT_EQ(fake.requests().size(), asked);
  // Every provider call carried the key as a bearer credential.
  for (const test_support::RecordedRequest& request : fake.requests()) {
    // Stays empty when a request has no such header, so a call without the credential fails the
    // comparison too.
    std::string authorization;
    for (const auto& [name, value] : request.headers) {
      if (name == "authorization") authorization = value;
    }
    EXPECT_EQ(authorization, "Bearer sk_test_1") << request.target;
  }
}

TEST(BillingWebhook, AFailedProviderAnswerLeavesTheEventForTheNextDelivery) {
  test_support::ScratchDir certs_dir{"pelmora-payments-"};
  const test_support::TestCertificates certs = test_support::make_test_certificates(certs_dir.path());
  test_support::FakePayments fake({certs.cert_file.string(), certs.key_file.string(), "", 0});
  fake.put("subscriptions", "sub_1",
           core::loads(R"({"customer":"cus_A1","status":"active","items":{"data":[{"price":{"id":"price_pro"}}]}})"));
  ApiServer server(reconciling(fake.port(), certs));
  server.rows("INSERT INTO pelmora_billing_customers (customer, tenant) VALUES ('cus_A1', 't1')");
  test_support::FakeReply late = test_support::FakeReply::json(200, core::loads(R"({"id":"sub_1"})"));
  // The server gives up after 10 s and the delivering client only after 30 s, so the test still
  // sees the server's own answer to the late reply.
  late.head_delay_ms = 11'000;  // past the 10 s a read may wait
  const std::pair<std::string, test_support::FakeReply> failures[] = {
      {"404", test_support::FakeReply::json(404, core::loads("{}"))},
      {"500", test_support::FakeReply::json(500, core::loads("{}"))},
      {"late", late},
      {"oversized", test_support::FakePayments::oversized(1'000'001)},
      {"302", test_support::FakePayments::redirect(302, "https://127.0.0.1:1/v1/subscriptions/sub_1")},
  };
  // Gives each round its own event id, evt_f0 to evt_f4. With one shared id, every round after the
  // first would be a duplicate of an applied event and would not reach the scripted failure.
  int n = 0;
  for (const auto& [name, reply] : failures) {
    SCOPED_TRACE(name);
    const std::string id = "evt_f" + std::to_string(n++);
    const std::string body = R"({"id":")" + id + R"(","type":"customer.subscription.updated",)"
                             R"("data":{"object":{"id":"sub_1","customer":"cus_A1"}}})";
    // The failure answers only the first delivery of the round; the second gets the stored
    // subscription again.
    fake.script("/v1/subscriptions/sub_1", reply);
    const Reply failed = deliver(server, body, signed_header(body));
    EXPECT_GE(failed.status, 500) << failed.body;
    const std::string state = "SELECT state FROM pelmora_billing_inbox WHERE id = '" + id + "'";
    EXPECT_EQ(server.rows(state).at(0).at(0).as_text(), "pending");
    // Nothing of the failed attempt is stored: the first writes no row.
    EXPECT_EQ(server.rows("SELECT COUNT(*) FROM pelmora_subscriptions").at(0).at(0).as_int(), n == 1 ? 0 : 1);
    // Identical bytes under the same id: because the row is still pending, the event is reconciled
    // now and not dismissed as a duplicate.
    const Reply next = deliver(server, body, signed_header(body));
    EXPECT_EQ(core::loads(next.body).at("reconciliation").at("applied"), Json(true)) << next.body;
    EXPECT_EQ(server.rows(state).at(0).at(0).as_text(), "applied");
  }
  EXPECT_EQ(server.context->store().tenant("t1").policy.at("requests_per_minute").as_int(), 999);
}

// An API key without hosting selects reconciliation as well, as the audit entry at the end shows.
TEST(BillingWebhook, ConcurrentDeliveriesOfOneEventRecordAndReconcileOnce) {
  Options options;
  options.configure = [](config::Config& c) {
    c.stripe_webhook_secret = "hooksecret";
    c.stripe_api_key = "sk_test_1";
    c.plans = core::loads(R"({"price_pro":{"policy":{"requests_per_minute":999}}})");
  };
  const Json sub = core::loads(
      R"({"id":"sub_1","customer":"cus_A1","status":"active","items":{"data":[{"price":{"id":"price_pro"}}]}})");
  // Stands in for the network read. It holds `sub` by reference, so `sub` has to be declared
  // before the server and outlive it.
  options.provider_fetch = [&sub](const std::string&, std::string_view, std::string_view) { return sub; };
  ApiServer server(options);
  server.rows("INSERT INTO pelmora_billing_customers (customer, tenant) VALUES ('cus_A1', 't1')");
  const std::string created = R"({"id":"evt_2","type":"customer.subscription.created",)"
                              R"("data":{"object":{"id":"sub_1","customer":"cus_A1"}}})";
  std::atomic<int> ok{0};
  // fetch_sub returns the value before the subtraction, so the results 100 down to 1 stand for
  // exactly 100 deliveries, however the threads share them. Each thread then draws one value of
  // zero or less and stops.
  std::atomic<int> left{100};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      while (left.fetch_sub(1) > 0) ok += deliver(server, created, signed_header(created)).status == 200;
    });
  }
  for (std::thread& t : clients) t.join();
  // Duplicates that arrive while the first delivery is still being reconciled must get a 200 as
  // well, not an error from a clash in the database.
  EXPECT_EQ(ok.load(), 100);

  // One inbox row and one audit entry for 100 deliveries: the event was recorded once and
  // reconciled once.
  EXPECT_EQ(server.rows("SELECT COUNT(*) FROM pelmora_billing_inbox").at(0).at(0).as_int(), 1);
  EXPECT_EQ(server.rows("SELECT COUNT(*) FROM audit WHERE action = 'billing.reconciled'").at(0).at(0).as_int(), 1);
  EXPECT_EQ(server.context->store().tenant("t1").policy.at("requests_per_minute").as_int(), 999);
}

}  // namespace
}  // namespace api_test
