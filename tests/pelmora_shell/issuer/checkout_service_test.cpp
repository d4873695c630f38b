// Buying through build/service/pelmora-accounts as it runs, against the
// fake-razorpay process: the preview, both kinds of checkout and the
// confirmation as the console meets them, the door's refusals (another
// site's pages, another account's checkout) and a body that never ends.

#include <poll.h>

#include <cerrno>
#include <cstdio>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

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

// Each test starts with the service running and a fresh fake, whose ids count from 1 per kind; the
// expected plan_1, sub_1 and order_1 depend on that. The tenant "acme" buys, and "bob" is the
// other account.
class CheckoutService : public AccountService {
 protected:
  void SetUp() override {
    AccountService::SetUp();
    const std::string cli = test_support::built_executable("service/pelmora");
    for (const char* tenant : {"acme", "bob"}) {
      auto made = test_support::run_process({cli, "--config", (dir / "c.json").string(), "tenant-create", tenant});
      ASSERT_EQ(made.status, 0) << made.err;
    }
    // The fake has to run before the service starts, because its address goes into the service's
    // environment.
    fake.emplace(dir.path().string(), std::vector<std::string>{"--key", "rzp_k:ks"});
    ASSERT_TRUE(start({"PELMORA_DATABASE_URL=" + url, "PELMORA_SESSION_SECRET=" + secret,
                       "PELMORA_RAZORPAY_API=" + fake->api(), "PELMORA_RAZORPAY_KEY_ID=rzp_k",
                       "PELMORA_RAZORPAY_KEY_SECRET=ks", "PELMORA_ADMIN_TOKEN=adm", "PELMORA_RECONCILE=off",
                       "PELMORA_NOTICES=off"}))
        << err();
  }
  // The reverse of the set-up: the base class tears down first, while the provider the service was
  // pointed at is still there.
  void TearDown() override {
    AccountService::TearDown();
    fake.reset();
  }

  // Gives a whole header line, ready for `as`. The tenant and email are put into the JSON
  // unescaped, so they must hold no quotes or backslashes.
  std::string session(const std::string& tenant, const std::string& email) const {
    return "cookie: pelmora_session=" +
           mint(secret, R"({"t":")" + tenant + R"(","e":")" + email + R"(","exp":)" + exp_in(3600) + "}");
  }
  Reply as(const std::string& who, const std::string& method, const std::string& target,
           const std::string& body = "", std::vector<std::string> headers = {}) {
    headers.push_back(who);
    return http(port, method, target, headers, body);
  }
  std::vector<std::string> provider_targets() const {
    std::vector<std::string> out;
    for (const std::string& target : fake->targets()) {
      if (!target.starts_with("/_fake/")) out.push_back(target);
    }
    return out;
  }
  // Reads the first column of the first row as text, through an engine of its own on the service's
  // database, so it sees what the service has committed. Without a row the result stays a default
  // Json, and a comparison with a text fails instead of throwing.
  Json ledger(const std::string& query) {
    sql::Engine engine(url);
    Json out;
    {
      // The inner scope gives the connection and its result back before the engine is disposed of.
      auto c = engine.connect();
      auto result = c->execute(query);
      if (!result.rows.empty()) out = Json(result.rows.at(0).at(0).as_text());
    }
    engine.dispose();
    return out;
  }

  std::optional<test_support::FakeRazorpayProcess> fake;
};

TEST_F(CheckoutService, APurchaseRunsFromThePreviewThroughTheCheckoutToItsConfirmation) {
  const std::string C = session("acme", "a@x.io");
  const std::string B = session("bob", "b@x.io");
  const Reply preview = as(C, "GET", "/checkout/preview?product=plus&currency=inr");
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.header("cache-control"), "no-store");
  EXPECT_EQ(preview.body,
            R"({"current":null,"renewal":null,"replaces":null,"starts":null,"charge":49900,"currency":"INR",)"
            R"("refund":null,"intent":"new"})");
  // Product names are matched by case: "pro" is sold, "Pro" is unknown.
  const Reply capital = as(C, "GET", "/checkout/preview?product=Pro");
  EXPECT_EQ(capital.status, 422);
  EXPECT_EQ(capital.body, R"({"error":{"type":"unknown_product"}})");
  EXPECT_FALSE(capital.header("cache-control"));

  const Reply order = as(C, "POST", "/checkout", R"({"product":"payg"})");
  EXPECT_EQ(order.status, 200);
  EXPECT_EQ(order.header("cache-control"), "no-store");
  EXPECT_EQ(order.body,
            R"({"key":"rzp_k","name":"Pelmora","prefill":{"email":"a@x.io"},)"
            R"("notes":{"pelmora_tenant":"acme","pelmora_product":"payg"},"mode":"order","order_id":"order_1",)"
            R"("amount":500,"currency":"USD","description":"Pelmora Pay as you go — 20M optimized tokens",)"
            R"("intent":"topup"})");
  // An empty object means the defaults, Pro in USD. The test of the endless body relies on the
  // same defaults.
  const Reply plan = as(C, "POST", "/checkout", "{}");
  EXPECT_EQ(plan.status, 200);
  EXPECT_EQ(plan.body,
            R"({"key":"rzp_k","name":"Pelmora","prefill":{"email":"a@x.io"},"notes":{"pelmora_tenant":"acme"},)"
            R"("mode":"subscription","subscription_id":"sub_1","description":"Pelmora Pro, monthly",)"
            R"("intent":"new","starts":null})");
  EXPECT_EQ(ledger("SELECT state FROM pelmora_checkouts WHERE subscription = 'sub_1'"), Json("created"));
  // The provider's plan is kept under product, charge and currency, here pro at 1000 in USD.
  EXPECT_EQ(ledger("SELECT plan_id FROM pelmora_razorpay_plans WHERE key = 'pro:1000:USD'"), Json("plan_1"));
  EXPECT_EQ(ledger("SELECT tenant FROM pelmora_orders WHERE order_id = 'order_1'"), Json("acme"));
  // The top-up needs one call; the subscription needs a plan at the provider first, then the
  // subscription on it. Neither preview shows up here.
  const std::vector<std::string> made{"/v1/orders", "/v1/plans", "/v1/subscriptions"};
  EXPECT_EQ(provider_targets(), made);

  // The pop-up's answer, signed by the fake's own signer with the key secret.
  auto signed_by_fake = test_support::run_process({test_support::built_executable("tests/fake-razorpay"), "sign",
                                                   "--secret", "ks", "--payment", "pay_1", "--subscription", "sub_1"});
  ASSERT_EQ(signed_by_fake.status, 0) << signed_by_fake.err;
  // The signer ends its line with a newline, which must not get into the JSON string.
  std::string signature = signed_by_fake.out.substr(0, signed_by_fake.out.find('\n'));
  const auto confirmation = [](const std::string& sig) {
    return R"({"razorpay_payment_id":"pay_1","razorpay_subscription_id":"sub_1","razorpay_signature":")" + sig +
           R"("})";
  };
  // The signature is hexadecimal, so the upper-case form stands for the same bytes. It is refused
  // all the same: the service compares the text exactly.
  std::string upper = signature;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Reply shouted = as(C, "POST", "/checkout/confirm", confirmation(upper));
  EXPECT_EQ(shouted.status, 400);
  EXPECT_EQ(shouted.body, R"({"error":{"type":"invalid_signature"}})");
  // The signature is good but the checkout is acme's, so the answer is 404, as for a checkout that
  // does not exist. Both refusals come before the real confirmation, so the state read next can
  // prove that neither moved it on from "created".
  const Reply stranger = as(B, "POST", "/checkout/confirm", confirmation(signature));
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(stranger.body, R"({"error":{"type":"unknown_checkout"}})");
  EXPECT_EQ(ledger("SELECT state FROM pelmora_checkouts WHERE subscription = 'sub_1'"), Json("created"));
  const Reply confirmed = as(C, "POST", "/checkout/confirm", confirmation(signature));
  EXPECT_EQ(confirmed.status, 200);
  EXPECT_EQ(confirmed.header("cache-control"), "no-store");
  EXPECT_EQ(confirmed.body, R"({"confirmed":true,"intent":"new"})");
  EXPECT_EQ(ledger("SELECT state FROM pelmora_checkouts WHERE subscription = 'sub_1'"), Json("authorized"));
  // Confirming asked the provider nothing.
  EXPECT_EQ(provider_targets(), made);
}

TEST_F(CheckoutService, PostsFromAnotherSiteAreNotSignedIn) {
  const std::string C = session("acme", "a@x.io");
  // Signed with the real key secret, so a refusal below comes from the origin and not from the
  // signature; the last post sends this same body and is accepted.
  const std::string confirm = R"({"razorpay_payment_id":"pay_1","razorpay_order_id":"order_1","razorpay_signature":")" +
                              test_support::sign_checkout("ks", "pay_1", "", "order_1") + R"("})";
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/checkout", R"({"product":"payg"})"}, {"/checkout", "{}"}, {"/checkout/confirm", confirm}}) {
    // Another host, the "null" a browser sends for an opaque origin, and the service's own host on
    // a different port: the port counts in the comparison.
    for (const char* origin : {"https://elsewhere.test", "null", "http://127.0.0.1:1"}) {
      const Reply refused = as(C, "POST", target, body, {std::string("origin: ") + origin});
      EXPECT_EQ(refused.status, 401) << target << " from " << origin;
      EXPECT_EQ(refused.body, R"({"error":{"type":"unauthorized"}})");
      EXPECT_FALSE(refused.header("cache-control"));
    }
  }
  EXPECT_TRUE(provider_targets().empty());
  // The service's own origin is the console's.
  const Reply own = as(C, "POST", "/checkout/confirm", confirm, {"origin: http://127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(own.body, R"({"confirmed":true,"intent":"topup"})");
}

// A checkout body sent chunk after chunk without end: the service stops
// reading past its limit and answers as for an empty body, so the sender
// gets no further than the sockets' buffers hold, and the service's memory
// stays where it was.
TEST_F(CheckoutService, ABodyThatNeverEndsIsReadOnlyUpToTheLimit) {
  // VmHWM is the peak of the process's resident memory on Linux. A peak does not fall again, so a
  // large buffer that was freed before the second reading still shows. The six characters of
  // "VmHWM:" are skipped, and stol passes the blanks and stops before "kB"; -1 means the line was
  // not found.
  const auto peak_kb = [&] {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1L;
  };
  const long before = peak_kb();
  ASSERT_GT(before, 0);
  const int fd = connect_to(port, 30);
  ASSERT_GE(fd, 0);
  // Written by hand, because the body is to be sent piece by piece with no final chunk.
  const std::string head = "POST /checkout HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                           session("acme", "a@x.io") + "\r\ntransfer-encoding: chunked\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string piece(64 * 1024, ' ');
  char size_line[32];
  const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  // One chunk of 65536 bytes: the size line "10000\r\n" (hexadecimal, 7 bytes), a brace with 65535
  // spaces, and the closing "\r\n", 65545 bytes in all.
  const std::string chunk = std::string(size_line, static_cast<std::size_t>(n)) + "{" + piece.substr(1) + "\r\n";
  // The most the test would send to a service that kept reading. The check after the loop allows a
  // sixteenth of it, 64 MiB, for the buffers on the way.
  constexpr std::size_t kGigabyte = std::size_t{1} << 30;
  std::size_t sent = 0;
  bool answered = false;
  std::size_t offset = 0;
  while (sent < kGigabyte) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    // Only a service that neither reads nor answers keeps this waiting.
    ASSERT_GT(::poll(&p, 1, 30000), 0) << "after " << sent << " bytes";
    // Looked at before writing, so that an answer ends the sending even while the socket still
    // takes data. A hang-up or error with nothing to read leaves `answered` false.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      answered = (p.revents & POLLIN) != 0;
      break;
    }
    // Without blocking, a send may take just part of the chunk. MSG_NOSIGNAL turns a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    const ssize_t wrote = ::send(fd, chunk.data() + offset, chunk.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;  // the service closed the connection
    }
    sent += static_cast<std::size_t>(wrote);
    // Keeps the place inside the chunk so the framing stays valid: after 40000 of 65545 bytes the
    // next send starts at 40000, and once the remaining 25545 are out the offset is back at 0.
    offset = (offset + static_cast<std::size_t>(wrote)) % chunk.size();
  }
  // Reading stopped: what was sent is what the buffers on the way held.
  EXPECT_LT(sent, kGigabyte / 16);
  ASSERT_TRUE(answered);
  const Reply reply = read_reply(fd, false);
  EXPECT_EQ(reply.status, 200);
  // The defaults again, as for "{}": the unfinished body counted as empty.
  EXPECT_NE(reply.body.find(R"("mode":"subscription")"), std::string::npos) << reply.body;
  ::close(fd);
  // Both readings are in kB, so the limit is 64 MiB of growth.
  EXPECT_LT(peak_kb() - before, 64 * 1024) << "kB";
  EXPECT_EQ(http(port, "GET", "/health").status, 200);
  // One plan and one subscription: the request was carried out once.
  EXPECT_EQ(provider_targets(), (std::vector<std::string>{"/v1/plans", "/v1/subscriptions"}));
}

}  // namespace
