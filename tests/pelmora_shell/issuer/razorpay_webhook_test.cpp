// The payment provider's webhook through build/service/pelmora-accounts as it
// runs, against the fake provider as its program (build/tests/fake-razorpay)
// with the keys rzp_k/ks, every delivery signed by that program's signer:
// the door's refusals, a subscription's first charge and its replay, a
// mispriced top-up refunded under its task's tag, a dispute on a payment the
// service never recorded, and the sweep's first pass.

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "brindlecoast/service/sql/engine.hpp"
#include "pelmora_shell/issuer/accounts_fixture.hpp"
#include "pelmora_shell/plans.hpp"
#include "support/fake_razorpay/process.hpp"

namespace {

namespace sql = brindlecoast::service::sql;
namespace plans = pelmora_shell::plans;
using namespace accounts_testing;
using core::Json;

// N is the start of the period in the signed charge bodies and E its end thirty days later:
// 1766000000 + 2592000 = 1768592000, the current_end written there.
constexpr double N = 1766000000;
constexpr double E = N + 30 * 86400;

// fake-razorpay, the program, as another process drives it: objects put and
// replies scripted through its control routes, the requests read back from
// its log, webhook bodies signed by its `sign` command.
class ProviderProgram {
 public:
  struct Logged {
    std::string method, target, body;
  };

  // The program picks its port, which is read from behind the last colon of its URL: a URL ending
  // in :41234 gives 41234. The control routes are reached through it.
  explicit ProviderProgram(const std::string& folder) : process_(folder, {"--key", "rzp_k:ks"}) {
    const std::string url = process_.url();
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }

  std::string api() const { return process_.api(); }
  void put(const std::string& resource, const std::string& id, const Json& object) const {
    control("PUT", "/_fake/objects/" + resource + "/" + id, core::dumps(object));
  }
  // Queues `replies` (FakeReply's script form) for `path`.
  void script(const std::string& path, const Json& replies) const {
    // The body is an object with the path as its key, so replies are queued for that path and
    // others keep answering from the stored objects.
    control("POST", "/_fake/script", core::dumps(Json::object({{path, replies}})));
  }
  // The provider API's requests so far, in order (the control routes' left
  // out).
  std::vector<Logged> requests() const {
    std::vector<Logged> out;
    for (const Json& line : process_.requests()) {
      const std::string target = line.at("target").as_string();
      // The put and script calls above are logged by the program as well; left in, they would
      // upset tests that inspect what the service asked for.
      if (target.starts_with("/_fake/")) continue;
      out.push_back({line.at("method").as_string(), target, line.at("body").as_string()});
    }
    return out;
  }
  static std::string sign(const std::string& secret, const std::string& body) {
    // Signs with the program's command, not with the service's own code, so both sides must agree
    // on the signature. The result is the first line of output, without its newline.
    const auto signed_body =
        test_support::run_process({test_support::built_executable("tests/fake-razorpay"), "sign", "--secret", secret},
                                  body);
    EXPECT_EQ(signed_body.status, 0) << signed_body.err;
    return signed_body.out.substr(0, signed_body.out.find('\n'));
  }

 private:
  // One exchange with a control route, read to the end of its answer's body
  // (the fake keeps the connection open).
  void control(const std::string& method, const std::string& target, const std::string& body) const {
    // The assertions in this function end the call and not the calling test; they still mark the
    // test as failed.
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    // The connection is kept open, so the content length is what tells the program where the body
    // ends.
    const std::string request = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    std::size_t end = std::string::npos;
    std::size_t length = 0;
    // Reads on until the blank line is found and then until the body is whole. With the blank line
    // at 80 and a length of 2, that is 80 + 4 + 2 = 86 bytes. Without a length header it stops
    // after the head.
    while (end == std::string::npos || answer.size() < end + 4 + length) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // A closed or failed connection ends the reading; the status check below then reports
      // whatever did arrive.
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
      if (end == std::string::npos && (end = answer.find("\r\n\r\n")) != std::string::npos) {
        std::string head = answer.substr(0, end);
        // Header names may come in either case, so a lower-case copy is searched and the answer
        // itself stays as received for the failure message.
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = head.find("content-length:");
        // The name with its colon is 15 characters long, and stoul skips the space before the
        // number.
        if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
      }
    }
    ::close(fd);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << target << ": " << answer;
  }

  test_support::FakeRazorpayProcess process_;
  std::uint16_t port_ = 0;
};

// Joins the real service, started as a process by the base fixture, to the provider program. Tests
// prepare the ledger and the provider's objects, start the service, post signed bodies and then
// read the shared database back through their own connection.
class RazorpayWebhook : public LedgerService {
 protected:
  // Without the secret the service has nothing to verify deliveries with, which the first test
  // uses to see the webhook switched off. The secret is added last, and the sweep test relies on
  // that.
  std::vector<std::string> environment(bool secret = true) {
    std::vector<std::string> env = billing_environment(fake.api());
    if (secret) env.push_back("PELMORA_RAZORPAY_WEBHOOK_SECRET=wh");
    return env;
  }
  // Posts `body` signed by the fake's signer with the webhook secret.
  Reply hook(const std::string& body, std::vector<std::string> headers = {}) {
    return signed_hook(body, ProviderProgram::sign("wh", body), std::move(headers));
  }
  // Takes a ready signature because signing starts a process each time: a test that sends many
  // copies signs once and reuses the result.
  Reply signed_hook(const std::string& body, const std::string& signature, std::vector<std::string> headers = {}) {
    headers.push_back("x-razorpay-signature: " + signature);
    return http(port, "POST", "/billing/razorpay", headers, body);
  }
  // Counts over a connection of the test's own, so it sees what the service has committed.
  std::int64_t audits(const std::string& action) {
    auto c = engine->connect();
    return c->execute("SELECT count(*) FROM audit WHERE action = :a", {{"a", action}}).scalar().as_int();
  }

  // Initialised after the base fixture, whose directory it needs, and destroyed before it, so the
  // program ends while its folder still exists.
  ProviderProgram fake{dir.path().string()};
};

TEST_F(RazorpayWebhook, TheDoorRefusesWhatItCannotVerifyOrRead) {
  ASSERT_TRUE(start(environment(false))) << err();
  // The signature is right for the secret wh, so the 503 comes from the missing setting and not
  // from a failed check.
  Reply off = hook("{}");
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.body, R"({"error":{"type":"billing_disabled"}})");
  stop();

  ASSERT_TRUE(start(environment())) << err();
  // A signed object without an event name is accepted and ignored under an empty name. This also
  // shows the door open before the refusals are tried.
  const Reply empty = hook("{}");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"received":true,"ignored":""})");
  EXPECT_EQ(empty.header("cache-control"), "no-store");

  // The same digest in capitals stands for the same bytes, yet it must be refused: the signature
  // is compared as text, in lower case.
  std::string upper = ProviderProgram::sign("wh", "{}");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> headers;  // replaces the signature when given
    int status;
    std::string answer;
  };
  // The limit is 65536 bytes. This body is one over it; the next is an object of exactly that
  // size, two braces around 65534 spaces.
  const std::string big(65537, ' ');
  std::string exact(65536, ' ');
  exact[0] = '{';
  exact[65535] = '}';
  // UTF-16 (with its byte-order mark) is JSON text too.
  const std::string utf16("\xff\xfe{\0}\0", 6);
  const std::vector<Case> cases{
      {"bad signature", "{}", {"x-razorpay-signature: 00"}, 401, R"({"error":{"type":"invalid_signature"}})"},
      {"empty signature", "{}", {"x-razorpay-signature: "}, 401, R"({"error":{"type":"invalid_signature"}})"},
      {"upper-case signature", "{}", {"x-razorpay-signature: " + upper}, 401,
       R"({"error":{"type":"invalid_signature"}})"},
      {"no signature", "{}", {"x-other: 1"}, 401, R"({"error":{"type":"invalid_signature"}})"},
      {"one byte over the limit", big, {}, 413, R"({"error":{"type":"payload_too_large"}})"},
      {"an array", "[]", {}, 400, R"({"error":{"type":"invalid_payload"}})"},
      {"a numeric name", R"({"event":7})", {}, 400, R"({"error":{"type":"invalid_payload"}})"},
      {"not JSON", "{", {}, 400, R"({"error":{"type":"invalid_payload"}})"},
      {"not text", "\"\xff\"", {}, 400, R"({"error":{"type":"invalid_payload"}})"},
      {"the limit exactly", exact, {}, 200, R"({"received":true,"ignored":""})"},
      {"utf-16", utf16, {}, 200, R"({"received":true,"ignored":""})"},
      {"no final dot", R"({"event":"payment.dispute"})", {}, 200, R"({"received":true,"ignored":"payment.dispute"})"},
      {"NaN amount", R"({"event":"payment.dispute.created","created_at":1,"payload":{"dispute":{"entity":)"
                     R"({"id":"d","payment_id":"p","amount":NaN,"currency":"USD"}}}})",
       {}, 400, R"({"error":{"type":"invalid_dispute","message":"invalid dispute identity or amount"}})"},
  };
  for (const Case& c : cases) {
    // A case without headers is signed properly, so its refusal comes from the size or the
    // content; the others bring their own header and test the signature alone.
    const Reply reply = c.headers.empty() ? hook(c.body)
                                          : http(port, "POST", "/billing/razorpay", c.headers, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.answer) << c.name;
    // Refusals before the event is routed carry no cache header.
    EXPECT_EQ(reply.header("cache-control").has_value(), c.status == 200 || c.answer.find("invalid_dispute") !=
                                                                                std::string::npos)
        << c.name;
  }
}

// Kibibytes of a /proc/<pid>/status field (VmRSS:, VmHWM:), or -1.
long status_kib(pid_t pid, const std::string& field) {
  // Scans for the line that starts with the field. The number parser skips the blanks and stops at
  // the unit, so "VmHWM:   5120 kB" gives 5120. A process that is gone has no file to read, which
  // ends in -1.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// A chunked body of 1 GiB offered in chunks of 1 MiB: the service answers 413
// once what it read passes the limit and stops reading. The kernel's socket
// buffers are all that take more of it, and the service's memory does not
// grow with what was offered.
TEST_F(RazorpayWebhook, AGigabyteChunkedBodyIsRefusedAtItsLimitAndNotRead) {
  ASSERT_TRUE(start(environment())) << err();
  EXPECT_EQ(hook("{}").status, 200);  // the first exchange's allocations are made
  // VmHWM is the peak and does not fall when memory is freed, so even a buffer held for a moment
  // would show in the second reading.
  const long before = status_kib(pid, "VmHWM:");
  ASSERT_GT(before, 0);

  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  // The signature belongs to "{}" and not to the body offered, so an answer of 413 and not 401
  // shows that the size decides first.
  std::string pending = "POST /billing/razorpay HTTP/1.1\r\nhost: 127.0.0.1\r\ntransfer-encoding: chunked\r\n"
                        "x-razorpay-signature: " + ProviderProgram::sign("wh", "{}") + "\r\n\r\n";
  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::size_t kOffered = std::size_t{1} << 30;
  // Chunk sizes are written in hexadecimal: 100000 is 1048576, the value of kChunk. Changing one
  // means changing the other.
  const std::string chunk = "100000\r\n" + std::string(kChunk, ' ') + "\r\n";
  std::size_t offered = 0;  // body bytes handed to the kernel
  std::size_t sent = 0;
  bool answered = false;
  bool refused = false;  // the connection stopped taking bytes
  while (!answered) {
    // After a failed send the socket is watched for the answer alone, since no more bytes are to
    // be offered.
    pollfd ready{fd, static_cast<short>(POLLIN | (refused ? 0 : POLLOUT)), 0};
    // Only a service that neither reads nor answers leaves this waiting.
    ASSERT_EQ(::poll(&ready, 1, 60000), 1) << "offered " << offered;
    // Looked at before each send, so the sending stops as soon as the service has answered or hung
    // up.
    if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
      answered = true;
      break;
    }
    // A new chunk is queued only when the last one has gone out whole; starting one sooner would
    // break the chunk framing.
    if (pending.empty()) {
      if (offered >= kOffered) {
        pending = "0\r\n\r\n";
      } else {
        pending = chunk;
        // Counted when the chunk is queued, so it can run ahead of sent, which counts the bytes
        // the kernel took, with the head and the framing.
        offered += kChunk;
      }
    }
    // Without MSG_DONTWAIT a full buffer would block here and the answer would go unseen; without
    // MSG_NOSIGNAL a closed connection would kill the test with SIGPIPE.
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full buffer is no refusal: go back to poll and wait for room or for the answer.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      refused = true;
      continue;
    }
    sent += static_cast<std::size_t>(n);
    // The kernel may take part of a chunk; the rest stays queued for the next turn.
    pending.erase(0, static_cast<std::size_t>(n));
  }
  const Reply reply = read_reply(fd, false);
  ::close(fd);
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, R"({"error":{"type":"payload_too_large"}})");
  // What the service read is bounded by its limit; the rest the kernel held.
  EXPECT_LT(sent, std::size_t{64} << 20);
  const long after = status_kib(pid, "VmHWM:");
  // The allowance is 16 MiB, far below the 1 GiB on offer, yet wide enough for ordinary growth
  // while serving.
  EXPECT_LT(after - before, 16 * 1024) << "peak resident memory grew from " << before << " to " << after << " KiB";
  // The refusal cost that one connection; the service still hears the next delivery.
  EXPECT_EQ(hook("{}").status, 200);
}

TEST_F(RazorpayWebhook, AFirstChargeGrantsOnceAndAMispricedTopUpIsRefundedUnderItsTag) {
  ledger->start_checkout("sub_1", kTenant, "pro", "USD", "new");
  // Ties the provider's plan id to product, price and currency, so that the plan_1 named in the
  // charge can be recognised as pro at 1000 USD.
  ledger->remember_razorpay_plan("pro:1000:USD", "plan_1");
  ledger->record_order("order_1", kTenant, "payg", "USD", 500);
  // One less than the 500 of the order, the smallest difference that must count as a mismatch. The
  // provider holds the payment so that it can be refunded.
  fake.put("payments", "pay_2", core::JsonObject{{"amount", 499}, {"currency", "USD"}, {"status", "captured"}});
  ASSERT_TRUE(start(environment())) << err();

  const std::string charged =
      R"({"event":"subscription.charged","created_at":1766000000,"payload":{"subscription":{"entity":{"id":"sub_1",)"
      R"("plan_id":"plan_1","current_start":1766000000,"current_end":1768592000}},"payment":{"entity":{"id":"pay_1",)"
      R"("amount":1000,"currency":"USD","invoice_id":"inv_1","created_at":1766000000}}}})";
  const std::string answer =
      std::string(R"({"received":true,"tenant":")") + kTenant + R"(","state":"active","applied":true,"granted":)";
  EXPECT_EQ(hook(charged).body, answer + "true}") << err();
  // The same body again: it is still answered as applied, but grants nothing. The audit counts
  // below show both deliveries noted and one grant made.
  EXPECT_EQ(hook(charged).body, answer + "false}");
  Json row = ledger->row(kTenant);
  // Joining the four columns into one string lets a single failure show the whole state of the
  // plan.
  EXPECT_EQ(row["plan"].as_string() + "|" + std::to_string(row["allowance"].as_int()) + "|" +
                row["subscription"].as_string() + "|" + row["renewal"].as_string(),
            "pro|75000000|sub_1|active");
  // The plan is paid for one day past the end of the charged period: 1768592000 + 86400 =
  // 1768678400.
  EXPECT_EQ(row["paid_until"], Json(E + 86400));
  EXPECT_EQ(ledger->checkout("sub_1")["state"], Json("charged"));
  EXPECT_EQ(ledger->payment("pay_1")["invoice"], Json("inv_1"));
  EXPECT_EQ(audits("billing.grant"), 1);
  EXPECT_EQ(audits("billing.event"), 2);

  auto captured = [](const std::string& payment, int amount) {
    return R"({"event":"payment.captured","created_at":1766000100,"payload":{"payment":{"entity":{"id":")" + payment +
           R"(","amount":)" + std::to_string(amount) + R"(,"currency":"USD","order_id":"order_1"}}}})";
  };
  EXPECT_EQ(hook(captured("pay_2", 499)).body, answer + "false}");
  bool refunded = false;
  for (const auto& r : fake.requests()) {
    // Other requests are passed over; each refund of pay_2 must carry the task's id in its notes,
    // which ties the refund at the provider to the task that owed it.
    if (r.method != "POST" || r.target != "/v1/payments/pay_2/refund") continue;
    refunded = true;
    EXPECT_EQ(core::dumps(core::loads(r.body)["notes"]),
              R"({"pelmora_reason":"amount_mismatch","pelmora_task":"refund:amount_mismatch:pay_2"})");
  }
  EXPECT_TRUE(refunded);
  Json task = ledger->task("refund:amount_mismatch:pay_2");
  // One attempt was enough, made while the delivery was heard, as the sweep has not been asked to
  // retry.
  EXPECT_EQ(task["state"].as_string() + "|" + std::to_string(task["attempts"].as_int()), "done|1");
  EXPECT_TRUE(ledger->claimed("handled:pay_2"));
  EXPECT_EQ(audits("billing.amount_mismatch"), 1);
  // Heard again: handled, nothing more owed or noted.
  EXPECT_EQ(hook(captured("pay_2", 499)).body, answer + "false}");
  EXPECT_EQ(audits("billing.amount_mismatch"), 1);

  // The right amount for the same order is granted, so the refunded payment did not use the order
  // up.
  EXPECT_EQ(hook(captured("pay_3", 500)).body, answer + "true}");
  EXPECT_EQ(ledger->row(kTenant)["credit"], Json(20000000));
}

TEST_F(RazorpayWebhook, ADisputeOnAnUnrecordedPaymentIsNotedOnce) {
  ASSERT_TRUE(start(environment())) << err();
  const std::string dispute =
      R"({"event":"payment.dispute.created","created_at":100,"payload":{"dispute":{"entity":{"id":"disp_1",)"
      R"("payment_id":"pay_X","amount":500,"currency":"USD"}}}})";
  const Reply first = hook(dispute);
  EXPECT_EQ(first.status, 200);
  // The answer holds more than the reason, so it is searched and not compared whole.
  EXPECT_NE(first.body.find(R"("reason":"payment_not_recorded")"), std::string::npos) << first.body;
  EXPECT_EQ(first.header("cache-control"), "no-store");
  EXPECT_EQ(audits("billing.dispute_unmatched"), 1);
  {
    // The block limits the life of the connection, so it is not held open while the service
    // handles the next deliveries.
    auto c = engine->connect();
    // Without an event id header the row is keyed by a digest. The same dispute must give the same
    // key each time, or the second delivery below would not be known as a duplicate; the fixed
    // value guards how it is derived.
    EXPECT_EQ(c->execute("SELECT id FROM pelmora_dispute_events").scalar().as_text(),
              "digest:016ed82d2b544a0c2ce2ec37fc7f34726ba616fe9b09590263e2e6dd26bd890c");
  }
  EXPECT_EQ(hook(dispute).body, R"({"received":true,"duplicate":true,"state_changed":false})");
  EXPECT_EQ(audits("billing.dispute_unmatched"), 1);
  // An empty event id header reaches the ledger as given, and is refused.
  const Reply empty_id = hook(dispute, {"x-razorpay-event-id: "});
  EXPECT_EQ(empty_id.status, 400);
  // An absent header falls back to the digest, while one that is present but empty is an error;
  // the two must not be treated alike.
  EXPECT_EQ(empty_id.body, R"({"error":{"type":"invalid_dispute","message":"invalid dispute event id"}})");
  EXPECT_EQ(empty_id.header("cache-control"), "no-store");
}

// The sweep's first pass at start: a paid invoice whose delivery never came
// is replayed and recorded once, beside a subscription whose every answer is
// no JSON, which is logged with its id without ending the pass.
TEST_F(RazorpayWebhook, TheFirstSweepReplaysAChargeWhoseDeliveryNeverCame) {
  // Whole seconds, as the provider's timestamps are; the sweep works by the real clock, so fixed
  // times would fall out of its reach.
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  ledger->grant(kTenant, "pro", "pay_0", {.subscription = "sub_1", .period_end = now + 86400});
  ledger->grant("other", "pro", "pay_o", {.subscription = "sub_bad", .period_end = now + 86400});
  // The notes name the account and product, so a charge found at the provider can be tied to them
  // without a delivery.
  fake.put("subscriptions", "sub_1",
           core::JsonObject{{"status", "active"},
                            {"notes", core::JsonObject{{"pelmora_tenant", kTenant}, {"pelmora_product", "pro"}}}});
  // A paid invoice whose payment, pay_9, is unknown to the ledger: this is the gap the sweep has
  // to find and fill.
  fake.put("invoices", "inv_9",
           core::JsonObject{{"subscription_id", "sub_1"}, {"status", "paid"}, {"paid_at", now - 100},
                            {"payment_id", "pay_9"}, {"billing_start", now - 100}, {"billing_end", now + 2592000}});
  fake.put("payments", "pay_9",
           core::JsonObject{{"amount", 1000}, {"currency", "USD"}, {"status", "captured"}, {"created_at", now - 100}});
  const Json html = Json::object({{"body", "<html>"}});
  // Three replies are queued so that repeated questions in the same pass meet the same unreadable
  // answer, not the fallback of the program.
  fake.script("/v1/subscriptions/sub_bad", Json::array({html, html, html}));
  std::vector<std::string> env = environment();
  // Takes off the webhook secret, which environment() adds last; it is put back below.
  env.pop_back();
  // With this setting in place the service would not sweep; each copy of it is removed, and
  // nothing happens if there is none.
  env.erase(std::remove(env.begin(), env.end(), std::string("PELMORA_RECONCILE=off")), env.end());
  env.push_back("PELMORA_RAZORPAY_WEBHOOK_SECRET=wh");
  ASSERT_TRUE(start(env)) << err();
  // Two subscriptions are watched but one is counted: sub_bad failed and is left out, while the
  // charge of sub_1 is the one replayed.
  const std::string line =
      "billing sweep: {'subscriptions': 1, 'orders': 0, 'replayed': 1, 'authorized': 0, 'renewal': 0, 'owed': 0, "
      "'settled': 0}";
  // The sweep runs inside the service on its own time, so its log line is waited for; the ledger
  // is read only after that.
  EXPECT_TRUE(test_support::wait_until([&] { return err().find(line) != std::string::npos; },
                                       std::chrono::seconds(30)))
      << err();
  EXPECT_NE(err().find("subscription sub_bad failed"), std::string::npos) << err();
  EXPECT_EQ(ledger->payment("pay_9")["amount"], Json(1000));
  EXPECT_EQ(audits("billing.reconciled"), 1);
  // The replay leaves the payment claimed, as a recorded delivery does.
  EXPECT_TRUE(ledger->claimed("pay:pay_9"));
}

// One pass from the command line, for tests and operators: the owed task is
// tried, and a reconciliation pass with nothing to watch still retries.
TEST_F(RazorpayWebhook, DevtoolRunsOnePassOfTheSweep) {
  fake.put("payments", "pay_5", core::JsonObject{{"amount", 700}, {"currency", "USD"}, {"status", "captured"}});
  ledger->queue_task("refund:replaced:pay_5", kTenant, "refund",
                     {.payment = "pay_5", .amount = 700, .currency = "USD", .reason = "replaced"});
  // The devtool is a process of its own and gets the provider's address and keys from these
  // variables.
  ScopedEnv api("PELMORA_RAZORPAY_API", fake.api());
  ScopedEnv key("PELMORA_RAZORPAY_KEY_ID", std::string("rzp_k"));
  ScopedEnv key_secret("PELMORA_RAZORPAY_KEY_SECRET", std::string("ks"));
  const std::string devtool = test_support::built_executable("tests/devtool");
  auto retry = test_support::run_process({devtool, "billing", "retry", "--db", url});
  EXPECT_EQ(retry.status, 0) << retry.err;
  // One task was owed and it was settled in the same pass.
  EXPECT_EQ(retry.out, "{\"owed\":1,\"settled\":1}\n");
  EXPECT_EQ(ledger->task("refund:replaced:pay_5")["state"], Json("done"));
  auto pass = test_support::run_process({devtool, "billing", "reconcile", "--db", url});
  EXPECT_EQ(pass.status, 0) << pass.err;
  // The owed count is 0 because the pass before has already settled the single task.
  EXPECT_EQ(pass.out,
            "{\"subscriptions\":0,\"orders\":0,\"replayed\":0,\"authorized\":0,\"renewal\":0,\"owed\":0,"
            "\"settled\":0}\n");
}

// Many hearings of one payment at once, under different event ids, with a
// reconciliation replay among them: one grant. Many authorisations of one
// downgrade at once: one withdrawal of the earlier change, one end-of-period
// cancellation owed.
TEST_F(RazorpayWebhook, ConcurrentHearingsOfOneChargeAndOneAuthorisationActOnce) {
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  ledger->start_checkout("sub_1", kTenant, "pro", "USD", "new");
  // The downgrade belongs to another account, whose checkouts the charge
  // of sub_1 does not withdraw.
  ledger->grant("other", "max", "pay_m", {.subscription = "sub_max", .period_end = now + 86400});
  // Both of this account's changes would replace sub_max. The earlier one is already authorised,
  // so authorising the downgrade has to withdraw it and cancel its subscription.
  ledger->start_checkout("sub_old", "other", "plus", "USD", "resume", {.replaces = "sub_max"});
  ledger->set_checkout_state("sub_old", "authorized");
  ledger->start_checkout("sub_down", "other", "plus", "USD", "downgrade", {.replaces = "sub_max"});
  fake.put("subscriptions", "sub_1", core::JsonObject{{"status", "active"}});
  fake.put("subscriptions", "sub_old", core::JsonObject{{"status", "authenticated"}});
  fake.put("subscriptions", "sub_max", core::JsonObject{{"status", "active"}});
  // The invoice lets the reconciliation pass find pay_1 for itself, so the same payment can be
  // heard from the webhook and from the sweep.
  fake.put("invoices", "inv_1",
           core::JsonObject{{"subscription_id", "sub_1"}, {"status", "paid"}, {"paid_at", now - 10},
                            {"payment_id", "pay_1"}});
  fake.put("payments", "pay_1",
           core::JsonObject{{"amount", 1000}, {"currency", "USD"}, {"status", "captured"}, {"created_at", now - 10}});
  ASSERT_TRUE(start(environment())) << err();
  const std::string charged =
      R"({"event":"subscription.charged","created_at":1766000000,"payload":{"subscription":{"entity":{"id":"sub_1",)"
      R"("current_start":1766000000,"current_end":1768592000}},"payment":{"entity":{"id":"pay_1",)"
      R"("amount":1000,"currency":"USD","created_at":1766000000}}}})";
  const std::string authenticated =
      R"({"event":"subscription.authenticated","created_at":1766000000,"payload":{"subscription":{"entity":)"
      R"({"id":"sub_down"}}}})";
  // Signed once before the threads start, since each signing runs a program and would spread the
  // requests out.
  const std::string charged_signature = ProviderProgram::sign("wh", charged);
  const std::string authenticated_signature = ProviderProgram::sign("wh", authenticated);
  std::atomic<int> granted{0}, answered{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 50; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is shared by reference and outlives them through the joins.
    senders.emplace_back([&, i] {
      const bool charge = i % 2 == 0;
      // Even senders post the charge and odd ones the authorisation, 25 of each. Every event id
      // differs, so the repeats cannot be told by it and must be caught by the payment or the
      // checkout.
      const Reply reply = signed_hook(charge ? charged : authenticated,
                                      charge ? charged_signature : authenticated_signature,
                                      {"x-razorpay-event-id: evt_" + std::to_string(i)});
      if (reply.status == 200) ++answered;
      if (reply.body.find(R"("granted":true)") != std::string::npos) ++granted;
    });
  }
  // A reconciliation pass among them.
  ScopedEnv api("PELMORA_RAZORPAY_API", fake.api());
  ScopedEnv key("PELMORA_RAZORPAY_KEY_ID", std::string("rzp_k"));
  ScopedEnv key_secret("PELMORA_RAZORPAY_KEY_SECRET", std::string("ks"));
  // Runs while the senders are at work, from a second process, so a lock inside the service could
  // not keep the two apart.
  auto pass = test_support::run_process(
      {test_support::built_executable("tests/devtool"), "billing", "reconcile", "--db", url});
  for (auto& t : senders) t.join();
  EXPECT_EQ(pass.status, 0) << pass.err;
  // The repeats are answered 200 as well; any other status would make the provider deliver again.
  EXPECT_EQ(answered.load(), 50);
  const std::int64_t replayed = core::loads(pass.out)["replayed"].as_int();
  // Either side may win the race: a webhook grant gives 1 + 0, a replay by the pass gives 0 + 1. A
  // sum of 2 would mean the payment had bought the plan twice.
  EXPECT_EQ(granted.load() + replayed, 1) << pass.out;
  EXPECT_EQ(audits("billing.grant"), 1);
  EXPECT_EQ(audits("billing.reconciled"), replayed);
  EXPECT_EQ(ledger->checkout("sub_down")["state"], Json("authorized"));
  EXPECT_EQ(ledger->checkout("sub_old")["state"], Json("withdrawn"));
  auto c = engine->connect();
  EXPECT_EQ(c->execute("SELECT count(*) FROM pelmora_billing_tasks WHERE kind = 'cancel_at_end'").scalar().as_int(), 1);
  EXPECT_EQ(c->execute("SELECT count(*) FROM pelmora_billing_tasks WHERE id = 'cancel:withdrawn:sub_old'")
                .scalar()
                .as_int(),
            1);
  std::int64_t cancels_at_end = 0;
  for (const auto& r : fake.requests()) {
    // The ledger's single task does not prove a single request, so the calls that reached the
    // provider are counted too.
    if (r.target == "/v1/subscriptions/sub_max/cancel" && r.body.find("\"cancel_at_cycle_end\":1") != std::string::npos) {
      ++cancels_at_end;
    }
  }
  EXPECT_EQ(cancels_at_end, 1);
}

}  // namespace
