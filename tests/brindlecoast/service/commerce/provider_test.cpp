// The provider client and the read of one object, against the fake payment
// provider over TLS: the request it sends, its checks before the network,
// and every way an answer fails (status, redirect, size, time, not JSON).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/blocking_client.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/service/commerce.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "support/fake_payments/fake_payments.hpp"
#include "support/fake_provider/test_ca.hpp"
#include "support/scratch.hpp"

namespace brindlecoast::service::commerce {
namespace {

using core::Json;
using test_support::FakePayments;
using test_support::FakeReply;

// The refusal code `call` raised, or "" when it raised none.
std::string refusal_of(const std::function<void()>& call) {
  // Only storage::Denied turns into text, such as "billing_response_limit/502". An exception of
  // another type passes through and fails the test that called, so a wrong exception type cannot
  // be mistaken for "no refusal".
  try {
    call();
  } catch (const storage::Denied& denied) {
    return std::string(denied.code()) + "/" + std::to_string(denied.status());
  }
  return "";
}

// Each test gets its own scratch directory, certificates and running fake, so the request list,
// scripted replies and connection count start afresh.
class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest()
      : certs_(test_support::make_test_certificates(dir_.path())),
        fake_({certs_.cert_file.string(), certs_.key_file.string(), (dir_ / "log.jsonl").string(), 0}) {}

  // Built on each call because the port is known only from the running fake. The CA file is the
  // one made with the fake's certificate, which lets the client verify the TLS connection to
  // 127.0.0.1.
  ProviderOptions options() const {
    ProviderOptions o;
    o.base = "https://127.0.0.1:" + std::to_string(fake_.port());
    o.ca_file = certs_.ca_file.string();
    return o;
  }
  Json fetch(std::string_view resource = "subscriptions", std::string_view id = "sub_1",
             ProviderClient* client = nullptr) {
    return stripe_fetch("sk_test_1", resource, id, client, options());
  }

  // sub_1 fetched 4 times by each of 8 threads at once, with options() as
  // `adapt` changes them: how many came back whole.
  int fetched_by_threads(const std::function<void(ProviderOptions&)>& adapt) {
    // Eight threads add to this count, hence the atomic. Each successful comparison adds 1, so a
    // full run gives 8 * 4 = 32.
    std::atomic<int> fetched{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 4; ++i) {
          // Every fetch changes its own copy of the options. `adapt` itself runs on several
          // threads at once, so whatever it captures must stand concurrent use.
          ProviderOptions o = options();
          adapt(o);
          try {
            fetched += stripe_fetch("sk_test_1", "subscriptions", "sub_1", nullptr, o).at("id").as_string() == "sub_1";
          } catch (const std::exception& failure) {
            // An exception leaving a thread's function would end the whole process through
            // std::terminate, so it is reported here as a test failure instead.
            ADD_FAILURE() << failure.what();
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    return fetched.load();
  }

  // The order of these three members matters: the certificates are written into dir_, and the fake
  // needs both the certificate paths and the directory for its log. Destruction runs the other
  // way, so the fake goes before the files it uses.
  test_support::ScratchDir dir_;
  test_support::TestCertificates certs_;
  FakePayments fake_;
};

TEST_F(ProviderTest, FetchSendsOneBearerGetAndReturnsTheObject) {
  fake_.put("subscriptions", "sub_1", Json::object({{"status", "active"}}));
  const Json object = fetch();
  // Only "status" was stored. The fake adds the "id" from the path behind it, and the comparison
  // of dumped text pins the member order too.
  EXPECT_EQ(core::dumps(object), R"({"status":"active","id":"sub_1"})");
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/v1/subscriptions/sub_1");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk_test_1");
  EXPECT_EQ(sent[0].body, "");
  // The log keeps the request but not the key.
  const std::string log = core::read_file((dir_ / "log.jsonl").string());
  EXPECT_NE(log.find("/v1/subscriptions/sub_1"), std::string::npos);
  EXPECT_EQ(log.find("sk_test_1"), std::string::npos);
}

TEST_F(ProviderTest, ChecksComeBeforeTheNetworkInTheirOrder) {
  struct Case {
    std::string key, resource, id, expected;
  };
  const Case cases[] = {
      {"", "customers", "cus_1", "invalid_billing_resource/400"},  // the resource before the key
      {"sk", "Subscriptions", "sub_1", "invalid_billing_resource/400"},
      {"", "subscriptions", "sub_1", "billing_api_not_configured/503"},
      {"sk", "subscriptions", "", "invalid_billing_identifier/400"},
      {"sk", "subscriptions", "sub_1/../x", "invalid_billing_identifier/400"},
      {"sk", "invoices", "in.1", "invalid_billing_identifier/400"},
      {"sk", "charges", "ch 1", "invalid_billing_identifier/400"},
      {"sk", "refunds", "re_1?x=1", "invalid_billing_identifier/400"},
  };
  // The same fake serves the whole table, so the one empty request list at the end covers every
  // row.
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_of([&] { stripe_fetch(c.key, c.resource, c.id, nullptr, options()); }), c.expected)
        << c.resource << " " << c.id;
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(ProviderTest, BodiesAreReadUpToTheLimitAndNoFurther) {
  fake_.script("/v1/charges/ch_1", FakePayments::oversized(PROVIDER_MAX_BODY));
  // The scripted body is exactly the limit in size. The "pad" string is 19 bytes shorter because
  // the JSON around it takes those bytes. One byte more, below, turns the answer into a 502
  // refusal.
  EXPECT_EQ(fetch("charges", "ch_1").at("pad").as_string().size(), PROVIDER_MAX_BODY - 19);
  fake_.script("/v1/charges/ch_1", FakePayments::oversized(PROVIDER_MAX_BODY + 1));
  EXPECT_EQ(refusal_of([&] { fetch("charges", "ch_1"); }), "billing_response_limit/502");
}

TEST_F(ProviderTest, FailedAnswersRaiseAndCloseTheClientMadeForThem) {
  FakeReply not_json;
  // The body stops after the colon, so it can be received in full and still fail to parse.
  not_json.chunks = {{"{\"id\":", 0}};
  FakeReply late = FakeReply::json(200, Json::object({{"id", "sub_1"}}));
  // Longer than the client waits under the default options, so the read times out before the head
  // arrives.
  late.head_delay_ms = 11000;
  struct Case {
    const char* name;
    FakeReply reply;
    std::function<bool(std::exception_ptr)> expected;
  };
  // Builds a predicate for one status code. Rethrowing the stored exception lets a catch clause
  // test its type, and any other type counts as a mismatch.
  auto status = [](int code) {
    return [code](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const ProviderStatusError& error) {
        return error.status() == code;
      } catch (...) {
        return false;
      }
    };
  };
  // The sample only supplies a type through decltype, which is why the inner lambda need not
  // capture it. Its constructor arguments are not compared: an UpstreamError of any kind matches.
  auto is = [](auto sample) {
    return [](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const decltype(sample)&) {
        return true;
      } catch (...) {
        return false;
      }
    };
  };
  // The redirect points at port 1 of the loopback address, so a client that followed it would not
  // end in a ProviderStatusError with 302.
  const Case cases[] = {
      {"404", FakeReply::json(404, Json::object({{"error", "x"}})), status(404)},
      {"500", FakeReply::json(500, Json::object({})), status(500)},
      {"302", FakePayments::redirect(302, "https://127.0.0.1:1/v1/subscriptions/sub_1"), status(302)},
      {"not JSON", not_json, is(core::InvalidValue(""))},
      {"after 11 s", late, is(net::UpstreamError(net::UpstreamError::Kind::ReadTimeout, ""))},
  };
  for (const Case& c : cases) {
    fake_.script("/v1/subscriptions/sub_1", c.reply);
    std::exception_ptr raised;
    try {
      fetch();
    } catch (...) {
      raised = std::current_exception();
    }
    // Must stop the test here, since rethrowing a null exception_ptr below is undefined behaviour.
    ASSERT_TRUE(raised) << c.name;
    // The lambda after the stream operator runs only when the expectation fails, to put the actual
    // error's text in the message.
    EXPECT_TRUE(c.expected(raised)) << c.name << ": " << [&] {
      try {
        std::rethrow_exception(raised);
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    }();
  }
  // One request each: the redirect was not followed.
  EXPECT_EQ(fake_.requests_to("/v1/subscriptions/sub_1").size(), std::size(cases));
}

TEST_F(ProviderTest, SharedAuthoritiesAreLoadedOncePerFileVersion) {
  fake_.put("subscriptions", "sub_1", Json::object({{"status", "active"}}));
  ProviderTrust trust;
  const std::string ca = (dir_ / "trusted.pem").string();
  // A copy, so that it can be overwritten later while the fake's own CA file stays as it was.
  std::filesystem::copy_file(certs_.ca_file, ca);
  const auto shared = trust.get(ca);
  // Compares pointers: the second call must hand out the very same loaded object.
  EXPECT_EQ(trust.get(ca), shared);
  // Given loaded authorities, the client reads no file of its own.
  ProviderOptions o = options();
  o.ca_file = (dir_ / "absent.pem").string();
  o.tls = shared;
  EXPECT_EQ(stripe_fetch("sk_test_1", "subscriptions", "sub_1", nullptr, o).at("id").as_string(), "sub_1");

  // Another authority in the same file, written later: loaded anew, and the
  // fake's certificate no longer chains to it.
  std::filesystem::create_directories(dir_ / "other");
  const test_support::TestCertificates other = test_support::make_test_certificates(dir_ / "other");
  std::filesystem::copy_file(other.ca_file, ca, std::filesystem::copy_options::overwrite_existing);
  // Moves the time 10 seconds ahead so that the new version differs from the old one even where
  // file times are coarse and both writes fall in the same tick.
  std::filesystem::last_write_time(ca, std::filesystem::last_write_time(ca) + std::chrono::seconds(10));
  o.tls = trust.get(ca);
  // `shared` still holds the first object, so its address cannot be reused and unequal pointers
  // prove a new load.
  EXPECT_NE(o.tls, shared);
  EXPECT_THROW(stripe_fetch("sk_test_1", "subscriptions", "sub_1", nullptr, o), net::UpstreamError);
  // Another path gets authorities of its own, and a path without a file throws instead of giving
  // an empty trust.
  EXPECT_NE(trust.get(certs_.ca_file.string()), o.tls);
  EXPECT_THROW(trust.get((dir_ / "absent.pem").string()), net::UpstreamError);
}

TEST_F(ProviderTest, ConcurrentFetchesShareOneTrust) {
  fake_.put("subscriptions", "sub_1", Json::object({{"status", "active"}}));
  ProviderTrust trust;
  // The threads call get() on one ProviderTrust at the same time, so this covers its locking as
  // well as the use of the shared result.
  EXPECT_EQ(fetched_by_threads([&](ProviderOptions& o) { o.tls = trust.get(o.ca_file); }), 32);
}

TEST_F(ProviderTest, ConcurrentFetchesThroughASharedClientKeepItsConnectionsOpen) {
  fake_.put("subscriptions", "sub_1", Json::object({{"status", "active"}}));
  const std::shared_ptr<net::BlockingClient> shared = shared_provider_client(options().ca_file, 2);
  EXPECT_EQ(fetched_by_threads([&](ProviderOptions& o) { o.client = shared; }), 32);
  // The 32 fetches came over at most two connections, the number given to shared_provider_client.
  // A connection for each fetch would have made 32.
  EXPECT_LE(fake_.connections(), 2u);
  // A ProviderClient closing leaves the shared client to its other users,
  // and the limits hold through it.
  EXPECT_FALSE(shared->closed());
  fake_.script("/v1/charges/ch_1", FakePayments::oversized(PROVIDER_MAX_BODY + 1));
  ProviderOptions o = options();
  o.client = shared;
  EXPECT_EQ(refusal_of([&] { stripe_fetch("sk_test_1", "charges", "ch_1", nullptr, o); }),
            "billing_response_limit/502");
  // The refused oversized answer must not spoil the client: the next fetch through it still gets
  // its own whole object.
  EXPECT_EQ(stripe_fetch("sk_test_1", "subscriptions", "sub_1", nullptr, o).at("id").as_string(), "sub_1");
}

TEST_F(ProviderTest, AGivenClientIsReusedAndLeftOpen) {
  fake_.put("invoices", "in_1", Json::object({}));
  // The scripted 404 answers one request, after which the path gives the stored invoice again. The
  // second fetch therefore succeeds only if the failure left the client open.
  fake_.script("/v1/invoices/in_1", FakeReply::json(404, Json::object({})));
  ProviderClient client(options());
  EXPECT_THROW(fetch("invoices", "in_1", &client), ProviderStatusError);
  EXPECT_FALSE(client.closed());
  EXPECT_EQ(fetch("invoices", "in_1", &client).at("id").as_string(), "in_1");
  client.close();
  // Once closed, the client does not reconnect: a further fetch throws.
  EXPECT_THROW(fetch("invoices", "in_1", &client), net::UpstreamError);
}

TEST_F(ProviderTest, FormsGoInOrderPercentEncodedWithBasicAuthorization) {
  ProviderClient client(options());
  net::Headers headers;
  headers.add("authorization", basic_authorization("sk_test_1"));
  const Json session = client.post_form(
      "/v1/billing_portal/sessions", {{"customer", "cus_A1"}, {"return_url", "https://svc.test/dashboard"}}, headers);
  // The fake returns the posted field in its answer, which shows that the form could be decoded on
  // the other side.
  EXPECT_EQ(session.at("customer").as_string(), "cus_A1");
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "customer=cus_A1&return_url=https%3A%2F%2Fsvc.test%2Fdashboard");
  EXPECT_EQ(sent[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].header("authorization"), "Basic c2tfdGVzdF8xOg==");  // "sk_test_1:"
  // A space becomes "+", while "&", "=" and brackets are percent-encoded so they cannot be read as
  // separators. "é" is encoded as its two UTF-8 bytes, C3 and A9, and "~" stays as it is.
  EXPECT_EQ(form_body({{"a b", "x&y=z"}, {"line_items[0][price]", "é~"}}),
            "a+b=x%26y%3Dz&line_items%5B0%5D%5Bprice%5D=%C3%A9~");
}

TEST(StripeId, AcceptsThePrefixUnderscoreAndUpTo180LettersOrDigits) {
  // The limit counts only what follows "cus_": 180 letters pass, making 184 characters in all, and
  // 181 are refused.
  const std::string body180(180, 'a');
  struct Case {
    Json value;
    bool ok;
  };
  const Case cases[] = {
      {Json("cus_" + body180), true},
      {Json("cus_A1b2"), true},
      {Json("cus_" + body180 + "a"), false},
      {Json("cus_"), false},
      {Json("CUS_A1"), false},
      {Json("cus-A1"), false},
      {Json("cus_A-1"), false},
      {Json("cusA1"), false},
      {Json("cus_A1\n"), false},
      {Json("sub_A1"), false},
      {Json(std::int64_t{12}), false},
      {Json(), false},
  };
  for (const Case& c : cases) {
    // The prefix asked for is "cus", so the well-formed "sub_A1" is refused. A number and a null
    // must raise the same refusal, since another exception type would escape refusal_of.
    const std::string code = refusal_of([&] { stripe_id(c.value, "cus"); });
    EXPECT_EQ(code, c.ok ? "" : "invalid_billing_identifier/400") << core::dumps(c.value);
  }
}

}  // namespace
}  // namespace brindlecoast::service::commerce
