// The hosted service's payment paths end to end: `pelmora serve` over a store
// on each database, fake-payments on loopback over TLS as the provider
// (payment_api_base, its CA as tls_ca_file), deliveries signed by
// `fake-payments sign` and sent by curl as the provider would send them; the
// operator's billing-bind and checkout, and the billing-portal action.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/storage_modules.hpp"
#include "support/database/test_database.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using brindlecoast::core::dumps;
using brindlecoast::core::Json;
using brindlecoast::core::loads;
using test_support::Backend;
using namespace std::chrono_literals;

// Used for the store that creates the tenants and for the service's configuration, so that both
// open the same database with the same key.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The 32 letters must equal the admin_token that serve() writes into the configuration.
const std::string kAdmin = "x-pelmora-admin-key: " + std::string(32, 'a');

// A background process, killed and reaped when the object goes.
class Child {
 public:
  // `log` has been moved from by the time the body runs, so the body has to use log_.
  Child(const std::vector<std::string>& argv, fs::path log) : log_(std::move(log)) {
    pid_ = test_support::start_process(argv, log_.string());
  }
  ~Child() {
    // The check matters: with a pid of -1, kill would signal every process this user may signal.
    // waitpid then removes the zombie and makes sure that the process is gone before the
    // destructor returns.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would hold the same pid, and the second destructor would signal a number the system may
  // have given to another process.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  std::string log() const { return test_support::read_file(log_); }
  // The port it named once it listens (started with --port 0); 0 when it
  // did not come up.
  std::uint16_t port() const { return test_support::listening_port(log_.string(), pid_).value_or(0); }
  // The rest of the line after `word ` in the log, once there is one.
  std::string await_line(const std::string& word) const {
    std::string value;
    test_support::wait_until(
        [&] {
          const std::string text = log();
          const std::size_t at = text.find(word + " ");
          const std::size_t end = at == std::string::npos ? at : text.find('\n', at);
          // Covers a word that is not there yet as well as a line still being written, so half a
          // value is not returned.
          if (end == std::string::npos) return false;
          // With "port 4711" at the start of the log, `at` is 0 and `end` is 9, so four characters
          // from position 5 are taken: "4711".
          value = text.substr(at + word.size() + 1, end - at - word.size() - 1);
          return true;
        },
        60s);
    // Still empty if the line did not appear within 60 seconds, so callers check for that.
    return value;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

// A status of 0 means that curl itself failed and there was no HTTP answer.
struct Answer {
  int status = 0;
  std::string body;
  // Joins the status and the error type into one string, such as "503 billing_not_configured". A
  // body of another shape is shown raw after the status, so that a failed comparison prints what
  // really came back.
  std::string error() const {
    try {
      return std::to_string(status) + " " + loads(body).at("error").at("type").as_string();
    } catch (...) {
      return std::to_string(status) + " " + body;
    }
  }
};

// Each test starts with a fresh directory, a running fake provider and two tenants, but without
// the service: the test calls serve() with the settings it needs, and may do so again on the same
// database.
class PaymentService : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    PELMORA_OPEN_TEST_DATABASE(database_, GetParam());
    fs::create_directories(dir_.path() / "tls");
    payments_ = std::make_unique<Child>(
        std::vector<std::string>{test_support::built_executable("tests/fake-payments"), "--tls-dir",
                                 (dir_.path() / "tls").string(), "--log", log_file().string()},
        dir_.path() / "payments.out");
    // The fake picks its own port and names it in its output along with its CA file, so both are
    // read from there. An empty port means that it did not start.
    const std::string port = payments_->await_line("port");
    ASSERT_FALSE(port.empty()) << payments_->log();
    ca_ = payments_->await_line("ca");
    payments_base_ = "https://127.0.0.1:" + port;
    // A local object, so it is closed when SetUp returns, before a test starts the service on the
    // same database.
    brindlecoast::service::storage::Store store(database_->url(), kKey, true, "",
                                                brindlecoast::service::storage_modules());
    store.create_tenant("t1");
    store.create_tenant("t2");
    // A key of t1 that may manage the tenant, used later for the billing-portal call, which goes
    // without the admin header.
    portal_key_ = store.create_key("t1", "client", Json::array({"manage"})).key;
  }

  // Where the fake records the requests it receives, apart from payments.out, which holds its own
  // output.
  fs::path log_file() const { return dir_.path() / "payments.jsonl"; }

  // (Re)starts the service with the settings of `settings` over the common
  // ones; fails the test when it does not come up.
  void serve(const Json& settings) {
    // The old process has to end first. Plain assignment would start the new one while the old
    // still ran on the same database.
    service_.reset();
    Json config = Json::object({{"database_url", database_->url()},
                                {"durable_state_enabled", true},
                                {"encryption_key", kKey},
                                {"admin_token", std::string(32, 'a')},
                                {"public_url", "https://svc.test/"},
                                {"optimize", false},
                                {"optimizer_workers", 0},
                                {"optimizer_warmup_ms", 0}});
    // Set after the common settings, so a test's value replaces a common one of the same name.
    for (const auto& [name, value] : settings.as_object()) config.as_object().set(name, value);
    const fs::path file = dir_.path() / "service.json";
    test_support::write_file(file, dumps(config));
    // On a port it picks and names once it listens.
    service_ = std::make_unique<Child>(
        std::vector<std::string>{test_support::built_executable("service/pelmora"), "serve", "--config", file.string(),
                                 "--port", "0"},
        dir_.path() / "service.log");
    // 0 when the service did not come up, in which case the check below prints its log.
    port_ = service_->port();
    ASSERT_NE(port_, 0) << service_->log();
    bool up = false;
    test_support::wait_until(
        [&] { return (up = call("GET", "/health").status == 200) || service_->log().find("Exiting") != std::string::npos; },
        60s);
    ASSERT_TRUE(up) << service_->log();
  }
  // The full hosted setup: the webhook secret to check deliveries, the API key and base to ask the
  // provider, and the CA by which the fake's certificate is accepted. The plan's 999 requests per
  // minute is the value the test looks for after a subscription becomes active.
  Json hosted_with_key() const {
    return Json::object({{"hosted", true},
                         {"stripe_webhook_secret", "hooksecret"},
                         {"stripe_api_key", "sk_test_1"},
                         {"payment_api_base", payments_base_},
                         {"tls_ca_file", ca_},
                         {"plans", loads(R"({"price_pro":{"priority":2,"policy":{"requests_per_minute":999}}})")}});
  }

  // curl against `base` with the headers and the body from a file, so that
  // its bytes are the ones that were signed.
  Answer curl(const std::string& base, const std::string& method, const std::string& path,
              const std::vector<std::string>& headers, const std::string& body, bool tls = false) const {
    // The empty "expect:" header stops curl from asking for a 100 Continue before larger bodies.
    // The -w text puts the status code on a line of its own after the body.
    std::vector<std::string> argv = {"/usr/bin/env", "curl", "-sS", "-X", method, "-H", "expect:",
                                     "-w", "\n%{http_code}"};
    if (tls) argv.insert(argv.end(), {"--cacert", ca_});
    for (const std::string& header : headers) argv.insert(argv.end(), {"-H", header});
    // POST and PUT send a body even when it is empty. --data-binary leaves line feeds in the file
    // as they are, where plain --data would strip them and the signature would no longer fit.
    if (!body.empty() || method == "POST" || method == "PUT") {
      const fs::path file = dir_.path() / "body";
      test_support::write_file(file, body);
      argv.insert(argv.end(), {"--data-binary", "@" + file.string()});
    }
    argv.push_back(base + path);
    const test_support::ProcessResult result = test_support::run_process(argv);
    Answer answer;
    // The last line feed is the one added by -w, so a body with line feeds of its own is still
    // split in the right place.
    const std::size_t split = result.out.rfind('\n');
    if (result.status != 0 || split == std::string::npos) return answer;
    answer.status = std::stoi(result.out.substr(split + 1));
    answer.body = result.out.substr(0, split);
    return answer;
  }
  Answer call(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
              const std::string& body = "") const {
    return curl("http://127.0.0.1:" + std::to_string(port_), method, path, headers, body);
  }
  // The provider's signature of `body`, `age` seconds old, as
  // `fake-payments sign` makes it.
  std::string sign(const std::string& body, int age = 0) const {
    const fs::path file = dir_.path() / "signed";
    test_support::write_file(file, body);
    std::vector<std::string> argv{test_support::built_executable("tests/fake-payments"), "sign", "--secret",
                                  "hooksecret", file.string()};
    // With no age the signing command is left to use its own time. Otherwise the time is given
    // explicitly, so 301 yields a signature made 301 seconds ago.
    if (age != 0) {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      argv.insert(argv.end(), {"--time", std::to_string(now - age)});
    }
    std::string out = test_support::run_process(argv).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // The line feed that ends the command's output is removed, because the value goes into a
    // header.
    return out;
  }
  // Body and signature are separate here so that a test can send one that is stale or malformed.
  // The shorter form below signs the body freshly.
  Answer deliver(const std::string& body, const std::string& signature) const {
    return call("POST", "/billing/webhook", {"stripe-signature: " + signature, "content-type: application/json"}, body);
  }
  Answer deliver(const std::string& body) const { return deliver(body, sign(body)); }
  // The fake's control routes.
  void fake(const std::string& method, const std::string& path, const std::string& body) const {
    const Answer answer = curl(payments_base_, method, path, {"content-type: application/json"}, body, true);
    // Any status from 200 to 299 will do. A failed ASSERT leaves just this helper, so the calling
    // test goes on.
    ASSERT_EQ(answer.status / 100, 2) << method << " " << path << " " << answer.body;
  }
  std::int64_t count(const std::string& sql) const {
    return database_->connect()->execute(sql).scalar().as_int();
  }
  std::string scalar(const std::string& sql) const { return database_->connect()->execute(sql).scalar().as_text(); }
  // The limit in force, read from the policy stored with the tenant. The tests see the effect of a
  // plan through it.
  std::int64_t rpm(const std::string& tenant) const {
    return loads(scalar("SELECT policy FROM tenants WHERE id = '" + tenant + "'")).at("requests_per_minute").as_int();
  }

  // Members are destroyed in reverse order, so both processes are killed before the directory with
  // their files and the database go away. Keep the children below these two.
  std::optional<test_support::TestDatabase> database_;
  test_support::ScratchDir dir_{"pelmora-payments-"};
  std::unique_ptr<Child> payments_;
  std::unique_ptr<Child> service_;
  std::string ca_, payments_base_, portal_key_;
  std::uint16_t port_ = 0;
};

const std::string kCanceled =
    R"({"id":"evt_1","type":"customer.subscription.updated","created":100,)"
    R"("data":{"object":{"status":"canceled","metadata":{"pelmora_tenant":"t1"}}}})";

TEST_P(PaymentService, TheWebhooksModeFollowsTheConfiguration) {
  // Without "hosted" the event itself is taken at its word: its status "canceled" is written to
  // the tenant named in its metadata.
  serve(Json::object({{"stripe_webhook_secret", "hooksecret"}}));
  EXPECT_EQ(deliver(kCanceled).body, R"({"received":true,"applied":true})");
  // The same event id again is acknowledged but not applied a second time, so a repeated delivery
  // by the provider does no harm.
  EXPECT_EQ(deliver(kCanceled).body, R"({"received":true,"applied":false})");
  // The signature is correct for the body but 301 seconds old, and age alone is enough for a
  // refusal.
  EXPECT_EQ(deliver(kCanceled, sign(kCanceled, 301)).error(), "400 invalid_webhook_signature");
  // A single trailing comma makes the header malformed, although the signature in front of it is
  // right.
  EXPECT_EQ(deliver(kCanceled, sign(kCanceled) + ",").error(), "400 invalid_webhook_signature");
  EXPECT_EQ(scalar("SELECT subscription FROM tenants WHERE id = 't1'"), "canceled");

  serve(Json::object({{"hosted", true}}));
  // The hosted mode refuses to work without a webhook secret, even for an event that was accepted
  // a moment ago.
  EXPECT_EQ(deliver(kCanceled).error(), "503 billing_not_configured");
  serve(Json::object({{"hosted", true}, {"stripe_webhook_secret", "hooksecret"}}));
  // With the secret but no API key the service cannot ask the provider for the subscription, and
  // it does not fall back on the event's own content.
  EXPECT_EQ(deliver(kCanceled).error(), "503 billing_authoritative_reconciliation_not_configured");
  // The database stays the same across the restarts, so the one row is the first delivery. The
  // duplicate, the bad signatures and the hosted refusals added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM billing_events"), 1);
}

TEST_P(PaymentService, HostedWithAKeyBindsReconcilesAndOpensSessions) {
  serve(hosted_with_key());
  // Binding the same customer to the same tenant again gives the same answer and no conflict, so
  // an operator can repeat the command.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("POST", "/admin/tenants/t1/billing-bind", {kAdmin}, R"({"customer":"cus_A1"})").body,
              R"({"tenant":"t1","customer":"cus_A1"})");
  }
  // The repeat changes nothing in the binding but is still recorded, one audit entry for each
  // call.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action = 'billing.bound'"), 2);
  // A customer belongs to one tenant, so t2 cannot take over the one bound to t1.
  EXPECT_EQ(call("POST", "/admin/tenants/t2/billing-bind", {kAdmin}, R"({"customer":"cus_A1"})").error(),
            "409 billing_binding_conflict");

  // Sets what the provider will answer for sub_1. The events below carry no status at all, so what
  // the tenant ends up with must come from this object.
  const auto subscription = [&](const std::string& status) {
    fake("PUT", "/_fake/objects/subscriptions/sub_1",
         R"({"id":"sub_1","customer":"cus_A1","status":")" + status +
             R"(","items":{"data":[{"price":{"id":"price_pro"}}]}})");
  };
  subscription("active");
  const std::string created = R"({"id":"evt_2","type":"customer.subscription.created",)"
                              R"("data":{"object":{"id":"sub_1","customer":"cus_A1"}}})";
  // The state reads "pending" although the reconciliation was applied in the same call. The repeat
  // below reports "applied".
  EXPECT_EQ(deliver(created).body, R"({"received":true,"duplicate":false,"state":"pending","id":"evt_2",)"
                                   R"("reconciliation":{"applied":true,"source":"authoritative_provider_object"}})");
  EXPECT_EQ(deliver(created).body, R"({"received":true,"duplicate":true,"state":"applied","id":"evt_2",)"
                                   R"("reconciliation":{"applied":false,"duplicate":true}})");
  EXPECT_EQ(scalar("SELECT subscription FROM tenants WHERE id = 't1'"), "active");
  // price_pro in the subscription's items selects the configured plan, whose policy is written to
  // the tenant.
  EXPECT_EQ(rpm("t1"), 999);

  // The provider's object changes first, and the event sent next is just the reason to look at it
  // again.
  subscription("canceled");
  const std::string updated = R"({"id":"evt_3","type":"customer.subscription.updated",)"
                              R"("data":{"object":{"id":"sub_1","customer":"cus_A1"}}})";
  EXPECT_EQ(deliver(updated).status, 200);
  EXPECT_EQ(scalar("SELECT subscription FROM tenants WHERE id = 't1'"), "canceled");
  // The plan's 999 goes with the canceled subscription, and the limit is 60 again.
  EXPECT_EQ(rpm("t1"), 60);

  // The provider answering 404 once: a server error, the row pending; the
  // next delivery applies it.
  fake("POST", "/_fake/script", R"({"/v1/subscriptions/sub_1":[{"status":404,"body":"{}"}]})");
  const std::string again = R"({"id":"evt_4","type":"customer.subscription.updated",)"
                            R"("data":{"object":{"id":"sub_1","customer":"cus_A1"}}})";
  // An error status tells the provider to deliver the event again, where a 200 would end its
  // attempts with nothing applied.
  EXPECT_EQ(deliver(again).status, 500);
  EXPECT_EQ(scalar("SELECT state FROM pelmora_billing_inbox WHERE id = 'evt_4'"), "pending");
  // The id is known already, but its row is still pending, so this delivery is worked through and
  // not answered as a duplicate. The scripted 404 was used up by the first one.
  EXPECT_EQ(loads(deliver(again).body).at("reconciliation").at("applied"), Json(true));
  EXPECT_EQ(scalar("SELECT state FROM pelmora_billing_inbox WHERE id = 'evt_4'"), "applied");

  const Answer checkout =
      call("POST", "/admin/tenants/t1/checkout", {kAdmin}, R"({"idempotency_key":"order-0001","price_id":"price_pro"})");
  ASSERT_EQ(checkout.status, 200) << checkout.body;
  const Json session = loads(checkout.body);
  EXPECT_TRUE(session.at("checkout_url").is_string());
  EXPECT_TRUE(session.at("id").is_string());
  // Authorised by the tenant's own key, where the checkout above needed the admin header.
  const Answer portal =
      call("POST", "/pelmora/v1/billing-portal", {"x-pelmora-key: " + portal_key_, "content-type: application/json"}, "{}");
  ASSERT_EQ(portal.status, 200) << portal.body;
  EXPECT_TRUE(loads(portal.body).at("url").is_string());
  const std::string log = test_support::read_file(log_file());
  // The operator's key is sent on with a prefix and the tenant's id, "order-0001" becoming
  // "mg-checkout-t1-order-0001", so two tenants that choose the same key do not collide at the
  // provider.
  EXPECT_NE(log.find(R"(["idempotency-key","mg-checkout-t1-order-0001"])"), std::string::npos) << log;
  // The portal opens for the customer bound at the start. public_url ends with a slash, yet just
  // one stands before "dashboard" in the return address.
  EXPECT_NE(log.find("customer=cus_A1&return_url=https%3A%2F%2Fsvc.test%2Fdashboard"), std::string::npos) << log;
  // The secret key never reaches the log.
  EXPECT_EQ(log.find("sk_test_1"), std::string::npos);
}

// Runs each test once on an SQLite file and once on Postgres.
INSTANTIATE_TEST_SUITE_P(Databases, PaymentService, ::testing::Values(Backend::SqliteFile, Backend::Postgres),
                         test_support::backend_test_name);

}  // namespace
