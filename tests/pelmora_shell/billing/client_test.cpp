// The provider client's cancellations, refunds and look-ups against the fake
// Razorpay API: every failure, cell by cell; cancellation mid-request;
// hostile ids; and what each request carries.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "razorpay_fixture.hpp"
#include "support/fake_provider/test_ca.hpp"
#include "support/scratch.hpp"

namespace {

namespace core = brindlecoast::core;
using billing_test::net::HttpClient;
using billing_test::on_loop;
using core::Json;
using test_support::FakeReply;
using test_support::ScopedEnv;
namespace billing = pelmora_shell::billing;
namespace net = brindlecoast::net;
using namespace std::chrono_literals;

// The defaults name the objects that seed() stores, and order_1 is the order_id of the stored
// payment. A test replaces all four at once to try empty or awkward ids.
struct Ids {
  std::string sub = "sub_1", pay = "pay_1", order = "order_1", inv = "inv_1";
};

// One operation, its outcome written as a word: "true", "false", "made",
// "not made", "maybe made", "object", "none", "list", "empty", "url".
struct Operation {
  // Serves as the trace label, and the path-segment test also compares it to know which operations
  // add a query string, so a rename has to be made there too.
  std::string name;
  // Gives the path without any query. It takes the ids as an argument so that a test can pass
  // encoded ids and obtain the path expected on the wire.
  std::function<std::string(const Ids&)> path;  // the path it asks for
  // The client, configuration and ids are references held by a suspended coroutine, so the caller
  // keeps them alive until the task ends. The amount is taken by value, and operations other than
  // the refund ignore it.
  std::function<net::Task<std::string>(HttpClient&, const billing::Config&, const Ids&, Json amount)> run;
};

// Any value but null counts as "object", even if it is not a JSON object. The cells that expect
// "none" for a 2xx JSON array therefore prove that the client itself turned the array into null.
std::string word(const Json& value) { return value.is_null() ? "none" : "object"; }
std::string word(const core::JsonArray& items) { return items.empty() ? "empty" : "list"; }

// The position in this list is part of the contract: the rows of the failure table give their
// expected words by index, so inserting or moving an operation means changing every row. The
// lambdas capture nothing, which leaves their coroutines with no closure that could die before
// they finish.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> all = {
      {"cancel_now", [](const Ids& i) { return "/v1/subscriptions/" + i.sub + "/cancel"; },
       [](HttpClient& c, const billing::Config& r, const Ids& i, Json) -> net::Task<std::string> {
         co_return (co_await billing::cancel_now(i.sub, r, c)) ? "true" : "false";
       }},
      {"cancel_at_period_end", [](const Ids& i) { return "/v1/subscriptions/" + i.sub + "/cancel"; },
       [](HttpClient& c, const billing::Config& r, const Ids& i, Json) -> net::Task<std::string> {
         co_return (co_await billing::cancel_at_period_end(i.sub, r, c)) ? "true" : "false";
       }},
      {"refund", [](const Ids& i) { return "/v1/payments/" + i.pay + "/refund"; },
       [](HttpClient& c, const billing::Config& r, const Ids& i, Json amount) -> net::Task<std::string> {
         // A refund has three outcomes, not two. made() is asked first; otherwise maybe_made
         // separates a refund that may exist at the provider from one known not to, which is what
         // decides whether a caller may simply try again.
         const billing::RefundResult made = co_await billing::refund(i.pay, amount, r, c, "self_serve", "t-1");
         co_return made.made() ? "made" : made.maybe_made ? "maybe made" : "not made";
       }},
      {"fetch_subscription", [](const Ids& i) { return "/v1/subscriptions/" + i.sub; },
       [](HttpClient& c, const billing::Config& r, const Ids& i, Json) -> net::Task<std::string> {
         co_return word(co_await billing::fetch_subscription(i.sub, r, c));
       }},
      {"fetch_payment", [](const Ids& i) { return "/v1/payments/" + i.pay; },
       [](HttpClient& c, const billing::Config& r, const Ids& i, Json) -> net::Task<std::string> {
         co_return word(co_await billing::fetch_payment(i.pay, r, c));
       }},
      {"subscription_invoices", [](const Ids&) { return std::string("/v1/invoices"); },
       [](HttpClient& c, const billing::Config& r, const Ids& i, Json) -> net::Task<std::string> {
         co_return word(co_await billing::subscription_invoices(i.sub, r, c));
       }},
      {"order_payments", [](const Ids& i) { return "/v1/orders/" + i.order + "/payments"; },
       [](HttpClient& c, const billing::Config& r, const Ids& i, Json) -> net::Task<std::string> {
         co_return word(co_await billing::order_payments(i.order, r, c));
       }},
      {"payment_refunds", [](const Ids& i) { return "/v1/payments/" + i.pay + "/refunds"; },
       [](HttpClient& c, const billing::Config& r, const Ids& i, Json) -> net::Task<std::string> {
         // This listing is optional, unlike those of invoices and order payments. No value becomes
         // "none" and an empty list "empty", so a failed look-up stays distinct from a payment
         // without refunds.
         const auto listed = co_await billing::payment_refunds(i.pay, r, c);
         co_return listed ? word(*listed) : "none";
       }},
      {"invoice_url", [](const Ids& i) { return "/v1/invoices/" + i.inv; },
       [](HttpClient& c, const billing::Config& r, const Ids& i, Json) -> net::Task<std::string> {
         co_return (co_await billing::invoice_url(i.inv, r, c)) ? "url" : "none";
       }},
  };
  return all;
}

class ProviderCalls : public billing_test::RazorpayTest {
 protected:
  // Gives the tests that never call seed() themselves the same starting objects.
  void SetUp() override { seed(); }

  // The provider's objects as every cell starts from them.
  void seed() {
    // The failure table calls this again before every cell, because a successful cancellation or
    // refund changes what the fake holds. Without it an earlier cell could decide the outcome of a
    // later one.
    fake.put("subscriptions", "sub_1", Json::object({{"status", "active"}, {"current_end", 1800000000}}));
    fake.put("payments", "pay_1", Json::object({{"amount", 1000}, {"currency", "INR"}, {"order_id", "order_1"},
                                                {"status", "captured"}, {"amount_refunded", 0}}));
    fake.put("invoices", "inv_1", Json::object({{"subscription_id", "sub_1"}, {"short_url", "https://rzp.test/i/1"}}));
    // One refund exists from the start, so the provider's own answer to the refund listing is
    // "list" and not "empty".
    fake.put("refunds", "rfnd_0", Json::object({{"payment_id", "pay_1"}, {"amount", 1}}));
  }

  // The operation's outcome, "raises" for a failure other than the
  // cancellation, with ", nothing sent" when no request reached the fake.
  std::string outcome(const Operation& op, const billing::Config& config, const Ids& ids, Json amount,
                      net::ClientOptions options) {
    // Requests are counted before and after, not inspected. A request sent to another base never
    // reaches this fake, so a refused connection also reads as "nothing sent".
    const std::size_t before = fake.requests().size();
    std::string result;
    try {
      // on_loop returns once the operation has ended, so the references captured here and handed
      // on to the coroutine stay valid throughout.
      result = on_loop([&](HttpClient& c) { return op.run(c, config, ids, amount); }, options);
    } catch (const std::exception&) {
      result = "raises";
    }
    if (fake.requests().size() == before) result += ", nothing sent";
    return result;
  }
};

// Builds an error reply with a JSON body for any code. A 302 also gets a location outside the
// fake, so the table shows that the redirect itself is taken as the failure and its target is not
// used as the answer.
FakeReply status(int code) {
  FakeReply reply = FakeReply::json(code, Json::object({{"error", Json::object({{"code", "BAD_REQUEST_ERROR"}})}}));
  if (code == 302) reply.headers.emplace_back("location", "https://elsewhere.test/");
  return reply;
}

// Sends the body as one chunk labelled HTML, whatever it contains. The truncated JSON further down
// uses it as well, so the label does not describe the body there.
FakeReply text(int code, std::string body) {
  FakeReply reply;
  reply.status = code;
  reply.headers = {{"content-type", "text/html"}};
  reply.chunks = {{std::move(body), 0}};
  return reply;
}

// Crosses the conditions with the operations. Cancellations go by the status alone, so an
// unreadable or truncated 2xx body still gives "true". The others need the body: text that is not
// JSON raises for all of them, while a truncated body gives "maybe made" for the refund and an
// empty result for the look-ups, except invoice_url, which raises.
TEST_F(ProviderCalls, EveryFailureGivesItsOwnValueAndOnlyA2xxCountsAsDone) {
  struct Row {
    std::string condition;
    // The reply the operation's path gets; none: the fake's own answer.
    std::function<std::optional<FakeReply>()> reply;
    // Needs one entry for each operation, since the loop below indexes it without a bounds check.
    // An empty string skips the cell, as in the two amount rows, where the refund alone is run.
    std::vector<std::string> expected;  // in the order of operations(); "" where the row does not apply
    billing::Config config = billing_test::keys();
    Ids ids;
    Json amount = 100;
    std::string api;  // another base; empty: the fake
    std::chrono::milliseconds read_timeout = 30s;
  };
  // Clearing the secret and keeping the key id is enough to count as not configured, and nothing
  // is sent then.
  billing::Config unconfigured = billing_test::keys();
  unconfigured.key_secret.clear();
  // The provider accepts the request and never answers. The row using it lowers the read time-out
  // to 300 ms; with the default of 30 s its nine cells would take about four and a half minutes.
  FakeReply silence;
  silence.silence = true;
  // The connection drops before a status line arrives. The request had already reached the fake,
  // so the refund may exist and its expected word is "maybe made", whereas a refused connection
  // gives "not made".
  FakeReply reset;
  reset.reset_before_head = true;
  // The status is 200 but the JSON stops in the middle of a member name and the connection ends
  // early. The refund may have gone through although its description cannot be read.
  FakeReply cut = text(200, "{\"id\": \"rfnd_9\", \"amou");
  cut.cut_short = true;
  const auto none = [] { return std::optional<FakeReply>(); };
  // The refund column follows one rule: "not made" when nothing was sent or the provider refused
  // with a 400, "maybe made" when the result is unknown, as after a 502, a 302 or a time-out. With
  // an empty id, the cancellations, the two fetches and invoice_url stop before sending, while the
  // refund and the lists still send a request.
  const std::vector<Row> rows = {
      {"provider not configured", none,
       {"false, nothing sent", "false, nothing sent", "not made, nothing sent", "none, nothing sent",
        "none, nothing sent", "empty, nothing sent", "empty, nothing sent", "none, nothing sent",
        "none, nothing sent"},
       unconfigured},
      {"empty id", none,
       {"false, nothing sent", "false, nothing sent", "not made", "none, nothing sent", "none, nothing sent", "empty",
        "empty", "empty", "none, nothing sent"},
       billing_test::keys(), Ids{"", "", "", ""}},
      {"amount 0", none, {"", "", "not made, nothing sent", "", "", "", "", "", ""}, billing_test::keys(), Ids{}, 0},
      {"amount -5", none, {"", "", "not made, nothing sent", "", "", "", "", "", ""}, billing_test::keys(), Ids{}, -5},
      {"connection refused", none,
       {"false, nothing sent", "false, nothing sent", "not made, nothing sent", "none, nothing sent",
        "none, nothing sent", "empty, nothing sent", "empty, nothing sent", "none, nothing sent",
        "raises, nothing sent"},
       billing_test::keys(), Ids{}, 100, "http://127.0.0.1:1/v1"},
      {"time-out", [&] { return std::optional<FakeReply>(silence); },
       {"false", "false", "maybe made", "none", "none", "empty", "empty", "none", "raises"}, billing_test::keys(),
       Ids{}, 100, "", 300ms},
      {"connection reset", [&] { return std::optional<FakeReply>(reset); },
       {"false", "false", "maybe made", "none", "none", "empty", "empty", "none", "raises"}},
      {"status 400", [] { return std::optional<FakeReply>(status(400)); },
       {"false", "false", "not made", "none", "none", "empty", "empty", "none", "none"}},
      {"status 502", [] { return std::optional<FakeReply>(status(502)); },
       {"false", "false", "maybe made", "none", "none", "empty", "empty", "none", "none"}},
      {"status 302", [] { return std::optional<FakeReply>(status(302)); },
       {"false", "false", "maybe made", "none", "none", "empty", "empty", "none", "none"}},
      {"2xx body not JSON", [] { return std::optional<FakeReply>(text(200, "<html>ok</html>")); },
       {"true", "true", "raises", "raises", "raises", "raises", "raises", "raises", "raises"}},
      {"2xx body cut short", [&] { return std::optional<FakeReply>(cut); },
       {"true", "true", "maybe made", "none", "none", "empty", "empty", "none", "raises"}},
      {"2xx JSON array", [] { return std::optional<FakeReply>(FakeReply::json(200, Json::array({1}))); },
       {"true", "true", "made", "none", "none", "empty", "empty", "none", "raises"}},
      {"the provider's own answer", none,
       {"true", "true", "made", "object", "object", "list", "list", "list", "url"}},
  };
  const auto& ops = operations();
  for (const Row& row : rows) {
    // Lives for one pass of the loop, so a row that names another base does not leave it in place
    // for the rows that follow.
    std::optional<ScopedEnv> elsewhere;
    if (!row.api.empty()) elsewhere.emplace("PELMORA_RAZORPAY_API", row.api);
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (row.expected[i].empty()) continue;
      SCOPED_TRACE(row.condition + " / " + ops[i].name);
      // Seeding comes first and the scripted reply second, both for every cell. A scripted reply
      // answers a single request, so one set outside this loop would serve the first operation and
      // leave the rest to the fake's own answers.
      seed();
      if (auto reply = row.reply()) fake.script(ops[i].path(row.ids), *reply);
      EXPECT_EQ(outcome(ops[i], row.config, row.ids, row.amount, billing_test::test_client(row.read_timeout)),
                row.expected[i]);
    }
  }
}

// Cancels each operation while the provider is holding its request. The cancellation must come out
// as itself: an operation that turned it into its usual failure value, such as false or null,
// would leave that word in result and fail the comparison.
TEST_F(ProviderCalls, ACallCancelledMidRequestEndsCancelled) {
  FakeReply silence;
  silence.silence = true;
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    const Ids ids;
    fake.script(op.path(ids), silence);
    // Earlier operations have already left requests in the fake, so the canceller waits for one
    // more than this count and not for a fixed number.
    const std::size_t before = fake.requests().size();
    // Stays in place if neither the operation nor the handler assigns a result, which keeps that
    // case apart from a proper cancellation.
    std::string result = "unfinished";
    net::EventLoop loop(2);
    loop.run([&]() -> net::Task<void> {
      HttpClient client(co_await net::current_executor(), billing_test::test_client());
      net::CancelSource source;
      // Cancels once the request has reached the provider, whose answer then
      // never comes: the call is mid-request whatever the machine's load.
      auto canceller = [&]() -> net::Task<void> {
        // The wait blocks its thread. Run directly on the loop it could hold up the very request
        // it is waiting for, so it is offloaded.
        co_await net::offload([&] { fake.wait_for_requests(before + 1, 60000); });
        source.cancel();
      };
      // Has to be started before the await below, which does not return until the operation ends;
      // with a silent provider and no canceller running, that would be the read time-out.
      loop.spawn(canceller());
      try {
        // Running the operation through the source is what lets source.cancel() reach it. The
        // assignment happens only if the operation completes, in which case result holds its
        // ordinary word.
        co_await source.run([&]() -> net::Task<void> { result = co_await op.run(client, razorpay, ids, 100); }());
      } catch (...) {
        // The handler catches everything, then asks is_cancellation, so it does not depend on
        // which type carries the cancellation.
        result = net::is_cancellation(std::current_exception()) ? "cancelled" : "raises";
      }
      client.close();
    }());
    EXPECT_EQ(result, "cancelled");
  }
}

// Sends ids full of URL and HTTP syntax through every operation and compares the raw request
// target. An unencoded "/" would add a segment, "?" would start a query, and a line break could
// end the request line and begin a header.
TEST_F(ProviderCalls, HostileIdsStayInTheirOwnPathSegment) {
  const std::vector<std::string> hostile = {
      "/", "?", "#", "a/b?c", "x\r\nHost: evil.test", std::string(10 * 1024, 'z') + "/..", "\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80",
      "..", ".", "%2F", "sub_1 HTTP/1.1",
  };
  const auto& ops = operations();
  for (const std::string& id : hostile) {
    // One of the ids is longer than 10,000 bytes, so the trace shows its first 20 code points.
    SCOPED_TRACE(core::text::slice(id, 0, 20));
    const Ids ids{id, id, id, id};
    const std::string encoded = billing::path_segment(id);
    // The characters are checked separately because the expected targets below are built with
    // path_segment as well, and comparing those alone would accept a wrong encoding. A dot is not
    // in the permitted set, so ".." must be escaped too and cannot act as a step up the path.
    for (char c : encoded) {
      ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '~' || c == '%');
    }
    const Ids sent{encoded, encoded, encoded, encoded};
    for (const Operation& op : ops) {
      SCOPED_TRACE(op.name);
      const std::size_t before = fake.requests().size();
      // The outcome is ignored, since these ids name nothing in the fake. What counts is that
      // exactly one request arrived, and where it was aimed.
      outcome(op, razorpay, ids, 100, billing_test::test_client());
      const auto requests = fake.requests();
      ASSERT_EQ(requests.size(), before + 1);
      std::string expected = op.path(sent);
      // path() leaves queries out, so they are added for the two operations that have one. An
      // invoice look-up carries its id in the query, where the same encoding keeps "&" or "#" from
      // starting something new.
      if (op.name == "subscription_invoices") expected += "?subscription_id=" + encoded + "&count=100";
      if (op.name == "payment_refunds") expected += "?count=100";
      EXPECT_EQ(requests.back().target, expected);
    }
  }
}

// Both cancellations post to the same path, so the flag in the body is all that tells them apart:
// 1 waits for the end of the cycle, 0 ends the subscription at once. The requests are read back in
// the order of the calls.
TEST_F(ProviderCalls, CancellationsSendTheirFlagAsAnInteger) {
  EXPECT_TRUE(on_loop([&](HttpClient& c) { return billing::cancel_at_period_end("sub_1", razorpay, c); }));
  EXPECT_TRUE(on_loop([&](HttpClient& c) { return billing::cancel_now("sub_1", razorpay, c); }));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(core::loads(requests[0].body).identical(Json::object({{"cancel_at_cycle_end", 1}})));
  EXPECT_TRUE(core::loads(requests[1].body).identical(Json::object({{"cancel_at_cycle_end", 0}})));
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  // HTTP Basic authentication: the key id and the secret joined by a colon, then base64-encoded.
  // The literal has to agree with the keys of the fixture.
  EXPECT_EQ(requests[1].header("authorization"), "Basic " + core::base64_encode("rzp_test_1:s3cret"));
  EXPECT_EQ(fake.object("subscriptions", "sub_1")->at("status"), Json("cancelled"));
}

TEST_F(ProviderCalls, RefundNotesAndAmounts) {
  struct Case {
    Json amount;
    // No task and an empty task are treated alike: pelmora_task is left out of the notes and not
    // sent empty.
    std::optional<std::string> task;
    std::string reason;
    Json body;  // what the provider receives; null: nothing sent
  };
  // Code points, not bytes: 250 two-byte letters keep their first 200.
  std::string long_task;
  for (int i = 0; i < 250; ++i) long_task += "\xc3\xa9";
  std::string first_200;
  for (int i = 0; i < 200; ++i) first_200 += "\xc3\xa9";
  // The reason is expected back whole at 300 characters, while the task is cut at 200; the limit
  // applies to the task note alone.
  const std::string long_reason(300, 'r');
  // Amounts are made whole by dropping the fraction: 1999.7 is sent as 1999 and the text "250" as
  // 250. 0.9 falls to 0 and is refused before anything is sent, as are NaN and text that is not a
  // number.
  const std::vector<Case> cases = {
      {1999.7, std::nullopt, "proration",
       Json::object({{"amount", 1999}, {"speed", "normal"}, {"notes", Json::object({{"pelmora_reason", "proration"}})}})},
      {"250", "", "replaced",
       Json::object({{"amount", 250}, {"speed", "normal"}, {"notes", Json::object({{"pelmora_reason", "replaced"}})}})},
      {7, long_task, long_reason,
       Json::object({{"amount", 7},
                     {"speed", "normal"},
                     {"notes", Json::object({{"pelmora_reason", long_reason}, {"pelmora_task", first_200}})}})},
      {0.9, "t", "self_serve", nullptr},
      {std::numeric_limits<double>::quiet_NaN(), "t", "self_serve", nullptr},
      {"lots", "t", "self_serve", nullptr},
  };
  // The seeded payment of 1000 could not cover the first refund of 1999. This larger one holds all
  // three that succeed, 1999 + 250 + 7 = 2256, without being reset between cases.
  fake.put("payments", "pay_1", Json::object({{"amount", 100000}, {"currency", "INR"}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(core::dumps(c.body));
    const std::size_t before = fake.requests().size();
    const billing::RefundResult result =
        on_loop([&](HttpClient& client) { return billing::refund("pay_1", c.amount, razorpay, client, c.reason, c.task); });
    const auto requests = fake.requests();
    if (c.body.is_null()) {
      // Nothing was sent, so the result must not claim doubt: with both flags false the caller
      // knows that no money moved.
      EXPECT_EQ(requests.size(), before);
      EXPECT_FALSE(result.made());
      EXPECT_FALSE(result.maybe_made);
      continue;
    }
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_TRUE(core::loads(requests.back().body).identical(c.body)) << requests.back().body;
    ASSERT_TRUE(result.made());
    EXPECT_EQ(result.refund.at("payment_id"), Json("pay_1"));
    EXPECT_EQ(result.refund.at("amount"), c.body.at("amount"));
  }
}

TEST_F(ProviderCalls, ListsKeepTheProvidersOrderAndAskForAFullPage) {
  // Twelve refunds of 10 take 120 of the seeded 1000, so none is refused for lack of funds. With
  // the seeded rfnd_0 the listing has 13 entries, newest first.
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(on_loop([&](HttpClient& c) {
                  return billing::refund("pay_1", 10, razorpay, c, "self_serve", "t-" + std::to_string(i));
                }).made());
  }
  // The provider's default page of 10 would hide the two oldest.
  const auto refunds = on_loop([&](HttpClient& c) { return billing::payment_refunds("pay_1", razorpay, c); });
  ASSERT_TRUE(refunds);
  ASSERT_EQ(refunds->size(), 13u);
  EXPECT_EQ(refunds->front().at("notes").at("pelmora_task"), Json("t-11"));
  EXPECT_EQ(refunds->back().at("id"), Json("rfnd_0"));

  // Of the five items, the number, the text and the null are dropped and the two objects keep
  // their places. A caller can therefore use at() on every entry without checking its type.
  fake.script("/v1/invoices", FakeReply::json(200, Json::object({{"items", Json::array({Json::object({{"id", "inv_3"}}), 5,
                                                                                         "x", nullptr,
                                                                                         Json::object({{"id", "inv_2"}})})}})));
  const auto invoices = on_loop([&](HttpClient& c) { return billing::subscription_invoices("sub_1", razorpay, c); });
  ASSERT_EQ(invoices.size(), 2u);
  EXPECT_EQ(invoices[0].at("id"), Json("inv_3"));
  EXPECT_EQ(invoices[1].at("id"), Json("inv_2"));
  EXPECT_EQ(fake.targets().back(), "/v1/invoices?subscription_id=sub_1&count=100");

  // A listing without items is an empty list; one the provider refused is
  // none, which a caller must not read as "no refunds".
  fake.script("/v1/payments/pay_1/refunds", FakeReply::json(200, Json::object({{"entity", "collection"}})));
  EXPECT_EQ(on_loop([&](HttpClient& c) { return billing::payment_refunds("pay_1", razorpay, c); }),
            std::optional<core::JsonArray>(core::JsonArray{}));
  fake.script("/v1/payments/pay_1/refunds", status(500));
  EXPECT_EQ(on_loop([&](HttpClient& c) { return billing::payment_refunds("pay_1", razorpay, c); }), std::nullopt);
}

TEST_F(ProviderCalls, ARefundListedLateIsMissingFromTheFirstListings) {
  // A second fake replaces the fixture's for this test. It is declared before the override that
  // points at it, so on leaving the scope the override is undone first and the address is never
  // left pointing at a stopped server.
  test_support::FakeRazorpay late({.key_id = "rzp_test_1", .key_secret = "s3cret", .refund_lag = 2});
  ScopedEnv api("PELMORA_RAZORPAY_API", late.api());
  late.put("payments", "pay_1", Json::object({{"amount", 500}, {"currency", "INR"}}));
  EXPECT_TRUE(on_loop([&](HttpClient& c) { return billing::refund("pay_1", 500, razorpay, c, "replaced", "x"); }).made());
  std::vector<std::size_t> seen;
  for (int i = 0; i < 3; ++i) {
    seen.push_back(on_loop([&](HttpClient& c) { return billing::payment_refunds("pay_1", razorpay, c); })->size());
  }
  // With a lag of 2 the refund is absent from two listings and present in the third. An empty
  // listing soon after a refund therefore does not prove that none was made.
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 0, 1}));
  // Refunding more than is left is refused: nothing was made.
  const auto again = on_loop([&](HttpClient& c) { return billing::refund("pay_1", 1, razorpay, c, "replaced", "y"); });
  EXPECT_FALSE(again.made());
  EXPECT_FALSE(again.maybe_made);
}

// The certificates are written into the scratch directory, which is declared first so that it
// outlives the server and the client reading from it. The fake speaks TLS because it is given a
// certificate and a key.
TEST(ProviderBase, TheFakeOverTlsWithTheTestAuthority) {
  test_support::ScratchDir scratch;
  const auto certificates = test_support::make_test_certificates(scratch.path());
  test_support::FakeRazorpay fake({.cert_file = certificates.cert_file.string(),
                                   .key_file = certificates.key_file.string(),
                                   .key_id = "rzp_test_1",
                                   .key_secret = "s3cret"});
  ASSERT_EQ(fake.api().rfind("https://", 0), 0u);
  ScopedEnv api("PELMORA_RAZORPAY_API", fake.api());
  fake.put("payments", "pay_1", Json::object({{"amount", 10}}));
  net::ClientOptions options = billing_test::test_client();
  // The test authority is not among the system's own, so the client accepts the fake's certificate
  // only when this file is named. The last call leaves it out and must give null, not an
  // exception.
  options.ca_file = certificates.ca_file.string();
  const billing::Config razorpay = billing_test::keys();
  const Json payment = on_loop([&](HttpClient& c) { return billing::fetch_payment("pay_1", razorpay, c); }, options);
  EXPECT_EQ(payment.at("amount"), Json(10));
  // A peer the client does not trust is a failed exchange like any other.
  EXPECT_TRUE(on_loop([&](HttpClient& c) { return billing::fetch_payment("pay_1", razorpay, c); }).is_null());
}

TEST(ProviderBase, HttpsOrLoopbackOnly) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> base;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::string(billing::DEFAULT_API)},
      {"", std::string(billing::DEFAULT_API)},
      {"https://api.example.test/v1/", "https://api.example.test/v1"},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1"},
      {"http://127.9.0.1/v1", "http://127.9.0.1/v1"},
      {"http://localhost:9/v1", "http://localhost:9/v1"},
      {"http://[::1]:9/v1", "http://[::1]:9/v1"},
      {"http://api.razorpay.com/v1", std::nullopt},
      {"http://127.0.0.1.evil.test/v1", std::nullopt},
      {"http://128.0.0.1/v1", std::nullopt},
      {"http://localhost@evil.test/v1", std::nullopt},
      {"https://user:pw@api.example.test/v1", std::nullopt},
      {"https://api.example.test/v1?x=1", std::nullopt},
      {"https://api.example.test/v1#f", std::nullopt},
      {"ftp://api.example.test/v1", std::nullopt},
      {"api.example.test/v1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv api("PELMORA_RAZORPAY_API", c.value);
    if (c.base) {
      EXPECT_EQ(billing::api(), *c.base);
    } else {
      EXPECT_THROW(billing::api(), core::InvalidValue);
    }
  }
}

// A refused base shows up in two ways. Cancelling and refunding report their ordinary "not done"
// values, and the refund is not in doubt because nothing left the process; invoice_url lets the
// InvalidValue through to its caller.
TEST(ProviderBase, AnUnusableBaseSendsNothing) {
  ScopedEnv api("PELMORA_RAZORPAY_API", "http://api.razorpay.com/v1");
  const billing::Config razorpay = billing_test::keys();
  EXPECT_FALSE(on_loop([&](HttpClient& c) { return billing::cancel_now("sub_1", razorpay, c); }));
  const auto refund = on_loop([&](HttpClient& c) { return billing::refund("pay_1", 5, razorpay, c, "replaced"); });
  EXPECT_FALSE(refund.made());
  EXPECT_FALSE(refund.maybe_made);
  EXPECT_THROW(on_loop([&](HttpClient& c) { return billing::invoice_url("inv_1", razorpay, c); }), core::InvalidValue);
}

}  // namespace
