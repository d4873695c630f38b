// Buying from the console as a person does: headless Chromium on a console
// page served by a loopback front on the service's origin, which forwards
// the service's routes to build/service/pelmora-accounts as the deployment's
// proxy does; the provider's pop-up is the fake-razorpay process's stand-in,
// which signs the ids it returns with the key secret.

#include <memory>
#include <string>
#include <vector>

#include "pelmora_shell/issuer/accounts_fixture.hpp"
#include "support/cdp/cdp.hpp"
#include "support/fake_provider/fake_provider.hpp"
#include "support/fake_razorpay/fake_razorpay.hpp"
#include "support/fake_razorpay/process.hpp"

namespace {

using namespace accounts_testing;
namespace cdp = test_support::cdp;
using core::Json;

// The console page: each step's answer goes into the page as
// <pre id="NAME">STATUS BODY</pre>; the pop-up's success handler confirms.
constexpr const char* kConsolePage = R"html(<!doctype html>
<html><head><title>console</title><script src="FAKE/_fake/checkout.js"></script></head>
<body><h1>Plan and billing</h1>
<script>
function show(name, status, text) {
  const shown = document.createElement('pre');
  shown.id = name;
  shown.textContent = status + ' ' + text;
  document.body.appendChild(shown);
}
async function step(name, path, body) {
  const options = body === undefined ? {} :
      {method: 'POST', headers: {'content-type': 'application/json'}, body: JSON.stringify(body)};
  const answer = await fetch(path, options);
  const text = await answer.text();
  show(name, answer.status, text);
  return JSON.parse(text);
}
async function buy(product) {
  await step('preview-' + product, '/checkout/preview?product=' + product + '&currency=usd');
  const fields = await step('checkout-' + product, '/checkout', {product: product, currency: 'usd'});
  fields.handler = function (paid) { step('confirm-' + product, '/checkout/confirm', paid); };
  new Razorpay(fields).open();
  return 'opened';
}
async function billing() {
  const view = await step('account', '/account');
  return 'shown';
}
</script></body></html>)html";

// The front: the console page at /console.html, everything else forwarded
// to the service with the browser's own host, origin and cookies.
class Front {
 public:
  // The handler keeps `this`, so a Front must stay where it was built, neither copied nor moved.
  // Each forwarded request gets its own connection to the service: the request is rebuilt as text,
  // sent, and the whole answer read before the reply goes back to the browser.
  Front(std::uint16_t service, std::string page) : page_(std::move(page)) {
    server_.respond([service, this](const test_support::RecordedRequest& request) -> std::optional<test_support::FakeReply> {
      test_support::FakeReply reply;
      if (request.target == "/console.html") {
        reply.headers = {{"content-type", "text/html; charset=utf-8"}};
        reply.chunks = {{page_}};
        return reply;
      }
      const int fd = connect_to(service);
      // With the service down the browser still gets an answer, so a step of the page shows "502
      // ..." and the test fails on that text instead of on a timeout.
      if (fd < 0) return test_support::FakeReply::json(502, Json::object({{"error", "service down"}}));
      std::string forwarded = request.method + " " + request.target + " HTTP/1.1\r\nconnection: close\r\n";
      for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The front writes its own connection and content-length lines, so the browser's copies
        // would be duplicates, and a transfer-encoding beside a content-length would leave the
        // body's end ambiguous. The lower-case copy serves the comparison; the header goes on
        // under its own spelling.
        if (lower == "connection" || lower == "content-length" || lower == "transfer-encoding" ||
            lower == "keep-alive") {
          continue;
        }
        forwarded += name + ": " + value + "\r\n";
      }
      forwarded += "content-length: " + std::to_string(request.body.size()) + "\r\n\r\n" + request.body;
      (void)!::send(fd, forwarded.data(), forwarded.size(), MSG_NOSIGNAL);
      // An answer to HEAD may state a length yet carries no body, so the reader has to be told
      // which method was asked.
      const Reply answer = read_reply(fd, request.method == "HEAD");
      ::close(fd);
      reply.status = answer.status;
      for (const auto& [name, value] : answer.headers) {
        // These describe the connection to the service, not the one to the browser, and the body
        // is handed on as a single chunk. Names are compared as they come, so the filter relies on
        // read_reply giving them in lower case.
        if (name != "content-length" && name != "connection" && name != "transfer-encoding") {
          reply.headers.emplace_back(name, value);
        }
      }
      reply.chunks = {{answer.body}};
      return reply;
    });
  }
  // The cookie's url, the page's address and the URLs looked for in the network events are built
  // from this one string. The host has to stay localhost: the test's cookie is Secure, and
  // Chromium accepts that over plain http for localhost.
  std::string origin() const { return "http://localhost:" + std::to_string(server_.port()); }

 private:
  // Declared before the server, so it is destroyed after it: the handler reads the page for as
  // long as the server can call it.
  std::string page_;
  test_support::FakeProvider server_;
};

class CheckoutBrowser : public AccountService {
 protected:
  void SetUp() override {
    AccountService::SetUp();
    // The session cookie minted in the test names this tenant in its "t" field, so the tenant has
    // to exist before the purchase.
    auto made = test_support::run_process(
        {test_support::built_executable("service/pelmora"), "--config", (dir / "c.json").string(), "tenant-create", "acme"});
    ASSERT_EQ(made.status, 0) << made.err;
    fake.emplace(dir.path().string(), std::vector<std::string>{"--key", "rzp_k:ks"});
  }
  void TearDown() override {
    AccountService::TearDown();
    fake.reset();
  }
  // What the page shows under `name` once it is there: "STATUS BODY".
  std::string shown(cdp::Browser& browser, const std::string& page, const std::string& name) {
    std::string text;
    // The result of the wait is dropped on purpose: after 60 seconds without the element the text
    // is still empty, and the caller's comparison fails with it. A step's text starts with its
    // status, so an empty string can stand for "not there yet". If two elements share an id the
    // first one is read, which is why the steps carry the product in their names.
    test_support::wait_until(
        [&] {
          const Json found = browser.evaluate(
              page, "(document.getElementById('" + name + "') || {textContent: ''}).textContent");
          text = found.is_string() ? found.as_string() : "";
          return !text.empty();
        },
        std::chrono::seconds(60));
    return text;
  }
  // Waiting for the description first makes sure the pop-up is up before its button is clicked.
  // The click starts the confirmation without waiting for it, so callers go on to wait for
  // "confirm-" and the product.
  void pay(cdp::Browser& browser, const std::string& page, const std::string& description) {
    EXPECT_EQ(shown(browser, page, "rzp-description"), "Pelmora: " + description);
    // The comma expression gives the evaluation a plain string as its value, because click()
    // itself returns undefined.
    browser.evaluate(page, "document.getElementById('rzp-pay').click(), 'paid'");
  }

  std::optional<test_support::FakeRazorpayProcess> fake;
};

TEST_F(CheckoutBrowser, AConsolePagePreviewsBuysConfirmsAndShowsTheBillingAndOtherSitesCannotPost) {
  // Several values here have a second holder that must agree: the session secret with mint,
  // "rzp_k" and "ks" with the fake's --key, and "wh" with the signing of the webhook below.
  ASSERT_TRUE(start({"PELMORA_DATABASE_URL=" + url, "PELMORA_SESSION_SECRET=" + secret,
                     "PELMORA_RAZORPAY_API=" + fake->api(), "PELMORA_RAZORPAY_KEY_ID=rzp_k",
                     "PELMORA_RAZORPAY_KEY_SECRET=ks", "PELMORA_RAZORPAY_WEBHOOK_SECRET=wh",
                     "PELMORA_RECONCILE=off", "PELMORA_NOTICES=off"}))
      << err();
  std::string page_text = kConsolePage;
  // The page has one FAKE mark, in the script's address, and it must be filled in before the front
  // takes its copy. Were the mark gone, find would give npos and replace would throw.
  page_text.replace(page_text.find("FAKE"), 4, fake->url());
  Front front(port, page_text);
  const std::uint16_t other = start_other_site();
  ASSERT_NE(other, 0);

  cdp::Browser browser(dir / "chromium");
  const std::string page = browser.open_page();
  // The cookie is HttpOnly, so a script in the page could not set it; DevTools can. It has to be
  // in the jar before the console page is used, as the page's fetches rely on it.
  const Json set = browser.call(
      "Network.setCookie",
      Json::object({{"name", "pelmora_session"},
                    {"value", mint(secret, R"({"t":"acme","e":"a@x.io","exp":)" + exp_in(3600) + "}")},
                    {"url", front.origin() + "/"},
                    {"path", "/"},
                    {"httpOnly", true},
                    {"secure", true},
                    {"sameSite", "Lax"}})
          .as_object(),
      page);
  ASSERT_TRUE(set.find("success")->as_bool());
  browser.navigate(page, front.origin() + "/console.html");

  // A plan: the preview, the checkout, the pop-up, the confirmation.
  EXPECT_EQ(browser.evaluate(page, "buy('pro')").as_string(), "opened");
  // Amounts are in the currency's smallest unit: 1000 with USD is 10.00 dollars.
  EXPECT_EQ(shown(browser, page, "preview-pro"),
            R"(200 {"current":null,"renewal":null,"replaces":null,"starts":null,"charge":1000,"currency":"USD",)"
            R"("refund":null,"intent":"new"})");
  EXPECT_EQ(shown(browser, page, "checkout-pro"),
            R"(200 {"key":"rzp_k","name":"Pelmora","prefill":{"email":"a@x.io"},"notes":{"pelmora_tenant":"acme"},)"
            R"("mode":"subscription","subscription_id":"sub_1","description":"Pelmora Pro, monthly",)"
            R"("intent":"new","starts":null})");
  pay(browser, page, "Pelmora Pro, monthly");
  EXPECT_EQ(shown(browser, page, "confirm-pro"), R"(200 {"confirmed":true,"intent":"new"})");

  // The provider charges the subscription and says so; the billing view
  // then shows the payment and its period.
  const std::string start = std::to_string(std::stoll(exp_in(0)));
  // Thirty days of 86400 seconds, 2592000 in all, after now. The same number goes into the event
  // as current_end and is expected back as the account's period_end.
  const std::string end = std::to_string(std::stoll(exp_in(30 * 86400)));
  const std::string charged =
      R"({"event":"subscription.charged","created_at":)" + start +
      R"(,"payload":{"subscription":{"entity":{"id":"sub_1","current_start":)" + start + R"(,"current_end":)" + end +
      R"(}},"payment":{"entity":{"id":"pay_1","amount":1000,"currency":"USD","created_at":)" + start + "}}}}";
  // The signature covers the exact bytes of the body, so one string is both signed and sent. As
  // the provider's call it goes straight to the service's port, not through the front.
  const Reply hook = http(port, "POST", "/billing/razorpay",
                          {"x-razorpay-signature: " + test_support::sign_webhook("wh", charged),
                           "x-razorpay-event-id: evt_1"},
                          charged);
  EXPECT_EQ(hook.status, 200) << hook.body;
  EXPECT_EQ(browser.evaluate(page, "billing()").as_string(), "shown");
  // The page fetches the account once, with no retry, so the payment must already be in the ledger
  // when the webhook is answered.
  const std::string account = shown(browser, page, "account");
  ASSERT_TRUE(account.starts_with("200 ")) << account;
  // Drops the status and the space, "200 ", leaving the JSON body.
  const Json view = core::loads(account.substr(4));
  const Json& billing = view.at("billing");
  ASSERT_EQ(billing.at("payments").as_array().size(), 1u) << account;
  EXPECT_EQ(billing.at("payments").as_array()[0].at("payment"), Json("pay_1"));
  EXPECT_EQ(billing.at("payments").as_array()[0].at("amount"), Json(1000));
  EXPECT_EQ(billing.at("period_end"), Json(std::stoll(end)));
  EXPECT_EQ(billing.at("renewal"), Json("active"));

  // Pay-as-you-go on the same page: an order, confirmed as a top-up.
  EXPECT_EQ(browser.evaluate(page, "buy('payg')").as_string(), "opened");
  // The plan bought above is now the current one, and "replaces" stays null: a top-up comes beside
  // the plan.
  EXPECT_EQ(shown(browser, page, "preview-payg"),
            R"(200 {"current":"pro","renewal":"active","replaces":null,"starts":null,"charge":500,"currency":"USD",)"
            R"("refund":null,"intent":"topup"})");
  const std::string order = shown(browser, page, "checkout-payg");
  EXPECT_NE(order.find(R"("mode":"order","order_id":"order_1","amount":500)"), std::string::npos) << order;
  pay(browser, page, "Pelmora Pay as you go \u2014 20M optimized tokens");
  EXPECT_EQ(shown(browser, page, "confirm-payg"), R"(200 {"confirmed":true,"intent":"topup"})");

  // From another site the browser sends the cookie, and every post is
  // refused before anything is read.
  browser.navigate(page, "http://localhost:" + std::to_string(other) + "/health");
  // Events pile up over the page's life, and the purchases above already left 200 answers for
  // /checkout and /checkout/confirm. Searching from this index on keeps those from being taken for
  // the answers to the posts below.
  const std::size_t seen = browser.events("Network.responseReceived", page).size();
  const std::vector<std::string> posts{"/checkout", "/checkout/confirm", "/account/scheduled/cancel",
                                       "/account/cancel"};
  // A port does not make another site for cookies, so the SameSite=Lax cookie goes along with
  // these posts although their origin differs. In no-cors mode the page gets an opaque response
  // without a status, hence the look at the network events.
  for (const std::string& path : posts) {
    browser.evaluate(page, "fetch('" + front.origin() + path +
                               "', {method: 'POST', credentials: 'include', mode: 'no-cors', body: "
                               "'{\"product\":\"payg\"}'}).then(() => 'sent', e => String(e))");
  }
  for (const std::string& path : posts) {
    int status = 0;
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          const std::vector<Json> events = browser.events("Network.responseReceived", page);
          for (std::size_t i = seen; i < events.size(); ++i) {
            const Json& response = *events[i].find("params")->find("response");
            // The whole URL is compared, so /checkout does not match the answer for
            // /checkout/confirm.
            if (response.find("url")->as_string() == front.origin() + path) {
              status = static_cast<int>(response.find("status")->as_int());
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(10)))
        << path;
    EXPECT_EQ(status, 401) << path;
  }
  // Nothing more was made at the provider than the two purchases.
  std::vector<std::string> made;
  for (const std::string& target : fake->targets()) {
    if (!target.starts_with("/_fake/")) made.push_back(target);
  }
  // The plan purchase made the first two calls and the top-up the third; previews, confirmations,
  // the webhook and the refused posts added none. A refused /checkout that got through would show
  // as a second /v1/orders.
  EXPECT_EQ(made, (std::vector<std::string>{"/v1/plans", "/v1/subscriptions", "/v1/orders"}));
}

}  // namespace
