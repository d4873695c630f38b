// The provider route's hosted refusals, response caches, planning seams and
// settlement in odd places.

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/service/control/plane.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "proxy_support.hpp"
#include "support/environment.hpp"

namespace {

using namespace proxy_test;
using namespace std::chrono_literals;
using brindlecoast::core::JsonObject;
using test_support::FakeReply;

// The cases run in order against one hosted proxy, and the row count is compared after each of
// them. A refusal that left a row behind therefore fails at its own case instead of disturbing a
// later total.
TEST(ProviderRouteHosted, RefusesWhatItCannotHandleBeforeAnyRow) {
  std::string key;
  Proxy proxy(
      [](config::Config& c) {
        c.hosted = true;
        c.auto_migrate = true;
        c.durable_state_enabled = true;
        c.encryption_key = brindlecoast::core::base64url_encode(std::string(32, 'k'), true);
        c.admin_token = std::string(32, 'a');
        c.public_url = "https://proxy.example";
        // Small enough that the table can test both sides of the limit: 301 spaces are refused
        // with 413, while kChat padded to exactly 300 bytes goes through. kChat itself must stay
        // within 300 bytes, or the unsigned subtraction that sizes the padding wraps.
        c.max_body_bytes = 300;
      },
      [&](server::Application& app) {
        app.context().store().create_tenant("acme", policy());
        // The key exists once the Proxy constructor has run this callback, so the header text that
        // carries it has to be built after the proxy.
        key = app.context().store().create_key("acme").key;
      });
  proxy.admin_key = std::string(32, 'a');
  const std::string auth = "x-pelmora-key: " + key + "\r\n";
  struct Case {
    std::string method, target, headers, body;
    int status;
    std::string type;  // empty: forwarded
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/chat/completions", "", std::string(301, ' '), 413, "request_too_large"},
      {"POST", "/v1/chat/completions", "content-encoding: gzip\r\n", kChat, 415, "compressed_request_not_supported"},
      {"POST", "/v1/chat/completions", "content-encoding: \r\n", kChat, 415, "compressed_request_not_supported"},
      {"POST", "/v1/chat/completions", "", "[1]", 400, "invalid_provider_request"},
      {"POST", "/v1/chat/completions", "", "{\"model\":", 400, "invalid_provider_request"},
      {"POST", "/v1/chat/completions", "", R"({"model":"m","messages":[{"content":"\udc00"}]})", 400,
       "invalid_provider_request"},
      {"GET", "/v1/unknown", "", "", 404, "endpoint_not_enabled"},
      {"POST", "/v1/messages/count_tokens/x", "", "{}", 404, "endpoint_not_enabled"},
      {"POST", "/v1/chat/completions", "", R"({"model":"m","max_tokens":1000000})", 422, "output_limit_exceeded"},
      {"POST", "/v1/chat/completions", "content-encoding: IDENTITY\r\n", kChat, 200, ""},
      // Exactly the limit is accepted (white space after the object).
      {"POST", "/v1/chat/completions", "", kChat + std::string(300 - kChat.size(), ' '), 200, ""},
      {"POST", "/v1/messages/count_tokens", "", "{}", 200, ""},
  };
  std::int64_t forwarded = 0;
  for (const Case& c : cases) {
    // A reply is queued for forwarded cases alone. One queued for a refused case would stay behind
    // and could answer a later request.
    if (c.type.empty()) proxy.fake.script(FakeReply::json(200, Json::object()));
    Reply got = proxy.call(c.method, c.target, auth + c.headers, c.body);
    EXPECT_EQ(got.status, c.status) << c.target << " " << c.headers;
    if (!c.type.empty()) {
      EXPECT_EQ(got.body, R"({"error":{"type":")" + c.type + R"("}})") << c.target;
    } else {
      ++forwarded;
    }
    // The client can have its reply before the proxy has finished its bookkeeping, so the rows are
    // counted only after the proxy is idle.
    ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
    EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests"), forwarded) << c.target;
  }
  // The service endpoint is accounted under "service" without an estimate;
  // the hosted limit was written into the planned body.
  auto service = proxy.rows("SELECT provider, estimated_tokens FROM requests WHERE provider = 'service'");
  // Of the three forwarded cases only count_tokens is a service call, hence one row.
  ASSERT_EQ(service.size(), 1u);
  EXPECT_EQ(service[0]["estimated_tokens"].as_int(), 0);
  // Index 0 is the IDENTITY case, the first one forwarded. It would be another request if a
  // refused case above had reached the upstream.
  EXPECT_NE(proxy.fake.requests()[0].body.find(R"("max_completion_tokens":8192)"), std::string::npos);
}

// One tenant cannot starve the others of the in-flight slots: its requests
// read their bodies holding only their tenant's share (its max_inflight),
// so many slow bodies keep that tenant waiting and nobody else.
TEST(ProviderRouteHosted, ATenantsSlowBodiesNeverTakeTheOthersSlots) {
  std::string slow_key;
  std::string other_key;
  Proxy proxy(
      [](config::Config& c) {
        hosted(c);
        c.max_inflight = 10;
      },
      [&](server::Application& app) {
        // The share of 8 is below the proxy's total of 10 and below the 12 requests sent, so the
        // tenant's own limit is what decides: 8 requests wait for their bodies and 12 - 8 = 4 are
        // refused.
        app.context().store().create_tenant("slow", policy({{"max_inflight", 8}}));
        app.context().store().create_tenant("other", policy());
        slow_key = app.context().store().create_key("slow").key;
        other_key = app.context().store().create_key("other").key;
      });
  proxy.admin_key = std::string(32, 'a');
  // Twelve requests of one tenant send their heads and a few bytes of a
  // body, then stall.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 12; ++i) {
    stalled.push_back(std::make_unique<Client>(proxy.port(), 50));
    // The cut at 260 bytes has to fall after the end of the head and inside the 1000-byte body.
    // With a head longer than 260 bytes the server would be waiting for headers, and the test
    // would no longer exercise slow bodies.
    stalled.back()->send(request_text("POST", "/v1/chat/completions", "x-pelmora-key: " + slow_key + "\r\n",
                                      std::string(1000, ' '))
                             .substr(0, 260));
  }
  // Past its share the tenant is refused at once.
  std::vector<Reply> refused;
  std::vector<bool> answered(stalled.size(), false);
  // Each pass polls the clients that have not been answered yet. Eight of them hold the tenant's
  // share and stay silent, so the loop ends on the number of refusals and not on all clients being
  // done. The pass always runs through the whole list, so it can collect more than four; the exact
  // count is checked further down.
  EXPECT_TRUE(Proxy::eventually([&] {
    for (std::size_t i = 0; i < stalled.size(); ++i) {
      if (answered[i]) continue;
      Reply reply = stalled[i]->read();
      // Status 0 means that no reply has arrived. The client stays unanswered and is tried again
      // on the next pass.
      if (reply.status == 0) continue;
      answered[i] = true;
      refused.push_back(reply);
    }
    return refused.size() >= 4;
  }));
  for (const Reply& reply : refused) {
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.body, R"({"error":{"type":"tenant_concurrency_limit","message":"This tenant already has as many requests pending as its policy's \"max_inflight\" allows (8 by default); retry after a moment, or raise \"max_inflight\" in the policy."}})");
  }
  // The other tenant is served meanwhile; the stalled requests hold no slot
  // and count nowhere yet.
  proxy.fake.script(FakeReply::json(200, Json::object()));
  const Reply served = proxy.call("POST", "/v1/chat/completions", "x-pelmora-key: " + other_key + "\r\n", kChat);
  EXPECT_EQ(served.status, 200) << served.body;
  // The one request counted is the other tenant's: the eight stalled and the four refused are
  // absent from the total.
  EXPECT_EQ(proxy.stats().at("requests").as_int(), 1);
  EXPECT_EQ(refused.size(), 4u);
  // Their clients gone, the slow tenant's share is free again.
  stalled.clear();
  proxy.fake.script(FakeReply::json(200, Json::object()));
  // The server notices the closed connections in its own time, so the call is repeated until one
  // gets in. Earlier tries may still be refused because the share is not yet free.
  ASSERT_TRUE(Proxy::eventually([&] {
    return proxy.call("POST", "/v1/chat/completions", "x-pelmora-key: " + slow_key + "\r\n", kChat).status == 200;
  }));
  ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
}

// The first call fills the cache and the second is answered from it, with the same body and
// content type but a request id of its own. The table then varies one thing at a time around that
// cached request.
TEST(ProviderRouteCache, AnswersEligibleRepeatsFromTheEngineCache) {
  Proxy proxy({}, [](server::Application& app) {
    app.context().store().update_policy("local", policy({{"response_cache_enabled", true}}));
  });
  const std::string allow = "x-pelmora-cache: allow\r\n";
  const std::string body = R"({"model":"m","messages":[],"temperature":0})";
  Reply first = proxy.call("POST", "/v1/chat/completions", allow, body);
  ASSERT_EQ(first.status, 200);
  // Without this wait the repeat could overtake the end of the first request and find nothing
  // cached yet.
  ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
  Reply hit = proxy.call("POST", "/v1/chat/completions", allow, body);
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.headers.get("x-pelmora-cache"), "hit");
  EXPECT_EQ(hit.body, first.body);
  EXPECT_EQ(hit.headers.get("content-type"), first.headers.get("content-type"));
  EXPECT_NE(hit.headers.get("x-pelmora-request-id"), first.headers.get("x-pelmora-request-id"));
  EXPECT_EQ(proxy.fake.requests().size(), 1u);

  // Requests that may not use the cache miss every time; a request under
  // another key misses the first time.
  struct Miss {
    std::string headers, body;
    // How many of the two rounds must go upstream: 2 means the request is never answered from the
    // cache, 1 means that the first round stores a reply and the second gets it.
    int misses;
  };
  // The rows that reuse the body already in the cache show that the lookup itself is skipped: a
  // usable entry exists, yet no-store, a missing header or "Allow" with a capital keeps it from
  // being served. Temperature 0.0 is likewise not accepted in place of 0. The last two rows are
  // eligible, but fidelity and source revision are part of what tells entries apart.
  const std::vector<Miss> misses = {
      {allow, R"({"model":"m","messages":[],"temperature":0.0})", 2},
      {allow, R"({"model":"m","messages":[],"temperature":0.2})", 2},
      {allow, R"({"model":"m","messages":[],"stream":true})", 2},
      {allow, R"({"model":"m","messages":[],"tools":[{"name":"t"}]})", 2},
      {allow, R"({"model":"m","messages":[],"background":true})", 2},
      {allow + "cache-control: max-age=0, no-store\r\n", body, 2},
      {"x-pelmora-cache: Allow\r\n", body, 2},
      {"", body, 2},
      {allow + "x-pelmora-fidelity: byte_exact\r\n", body, 1},
      {allow + "x-pelmora-source-revision: abc\r\n", body, 1},
  };
  // Starts at 1 for the call that filled the cache. The eight rows with 2 misses add 16 and the
  // two with 1 miss add 2, which makes 19 at the end.
  std::size_t sent = 1;
  for (const Miss& miss : misses) {
    for (int round = 0; round < 2; ++round) {
      // The cache header is present on a hit and absent otherwise, so its presence is enough to
      // tell the two apart.
      const bool answered = proxy.call("POST", "/v1/chat/completions", miss.headers, miss.body).headers.contains("x-pelmora-cache");
      EXPECT_EQ(answered, round >= miss.misses) << miss.headers << miss.body;
      if (!answered) ++sent;
      EXPECT_EQ(proxy.fake.requests().size(), sent) << miss.headers << miss.body;
      ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
    }
  }
  auto hits = proxy.rows("SELECT state, status FROM requests WHERE cache_hit");
  // Three hits: the repeat at the top and the second round of the last two table rows. A hit gets
  // a completed request row with status 200 but no attempt row, so the attempts equal the requests
  // sent upstream.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0]["state"].as_text(), "complete");
  EXPECT_EQ(hits[0]["status"].as_int(), 200);
  EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM attempts"), static_cast<std::int64_t>(sent));
}

// Four proxies run one after the other on the same database file, each in its own block so that it
// is gone before the next starts. What one leaves in the database, the policy included, is what
// the next one finds; what it held in memory is lost.
TEST(ProviderRouteCache, TheSharedCacheServesAnotherProcessAndNeverFailsARequest) {
  const std::string storage_key = brindlecoast::core::base64url_encode(std::string(32, 'k'), true);
  const Json shared = policy({{"response_cache_enabled", true}, {"shared_cache_enabled", true}});
  test_support::ScratchDir folder;
  const std::string database = "sqlite:///" + (folder / "shared.db").string();
  auto durable = [&](std::string key) {
    // The key is copied because it is a parameter of the outer lambda and no longer exists when
    // the returned one runs. The database path belongs to the test body and may be captured by
    // reference.
    return [&, key](config::Config& c) {
      c.durable_state_enabled = true;
      c.database_url = database;
      c.encryption_key = key;
    };
  };
  const std::string allow = "x-pelmora-cache: allow\r\n";
  {
    // Only this process sets the policy. The later ones take it from the database, which is why
    // they pass no setup callback.
    Proxy first(durable(storage_key), [&](server::Application& app) { app.context().store().update_policy("local", shared); });
    EXPECT_EQ(first.call("POST", "/v1/chat/completions", allow, kChat).status, 200);
    ASSERT_TRUE(Proxy::eventually([&] { return idle(first); }));
  }
  {
    // Another process: its own engine cache is empty.
    Proxy second(durable(storage_key));
    Reply hit = second.call("POST", "/v1/chat/completions", allow, kChat);
    EXPECT_EQ(hit.headers.get("x-pelmora-cache"), "hit");
    EXPECT_TRUE(second.fake.requests().empty());
    // A stored body that cannot be decoded is a miss, not a failure.
    second.app->context().store().tx("local", [&](sql::Connection& c) {
      auto& plane = brindlecoast::service::control::of(second.app->context().store());
      for (const auto& row : plane._rows(c, "local", "response_cache")) {
        // The row is replaced under its own id and with the revision just read. Status and headers
        // remain well formed, so the body is the one part that cannot be decoded.
        plane._write(c, "local", "response_cache", Json(row.id),
                     Json::object({{"status", 200}, {"headers", JsonObject()}, {"body", "not base64!"}}),
                     Json(row.revision), Json(300));
      }
    });
    Reply miss = second.call("POST", "/v1/chat/completions", allow, kChat);
    EXPECT_EQ(miss.status, 200);
    EXPECT_FALSE(miss.headers.contains("x-pelmora-cache"));
    // The earlier hit sent nothing upstream, so the single request is the one that followed the
    // damaged entry.
    EXPECT_EQ(second.fake.requests().size(), 1u);
  }
  {
    // The shared level answers for the tenant: once its entry is gone, the
    // process's own copy of the reply no longer serves it.
    Proxy third(durable(storage_key));
    // Removes what the second process left, so that the next call has to go upstream and the call
    // after it is a hit on this process's own reply.
    third.rows("DELETE FROM pelmora_records WHERE kind = 'response_cache'");
    EXPECT_EQ(third.call("POST", "/v1/chat/completions", allow, kChat).status, 200);
    ASSERT_TRUE(Proxy::eventually([&] { return idle(third); }));
    EXPECT_EQ(third.call("POST", "/v1/chat/completions", allow, kChat).headers.get("x-pelmora-cache"), "hit");
    third.rows("DELETE FROM pelmora_records WHERE kind = 'response_cache'");
    Reply miss = third.call("POST", "/v1/chat/completions", allow, kChat);
    EXPECT_FALSE(miss.headers.contains("x-pelmora-cache"));
    // Both calls that followed a deletion went upstream; the hit between them did not.
    EXPECT_EQ(third.fake.requests().size(), 2u);
    // A store refuses to start under a key other than the one its check
    // names; for the stored replies to be under a key that no longer opens
    // them, the check names the next process's key.
    third.rows("UPDATE storage_key_check SET digest = '" +
               brindlecoast::service::storage::kernel::Kernel::key_check(std::string(32, 'r')) + "'");
  }
  {
    // Under another storage key no stored reply can be opened: every shared
    // read is refused, and the requests go on without it.
    Proxy rotated(durable(brindlecoast::core::base64url_encode(std::string(32, 'r'), true)));
    EXPECT_EQ(rotated.call("POST", "/v1/chat/completions", allow, kChat).status, 200);
    EXPECT_EQ(rotated.fake.requests().size(), 1u);
  }
}

// A mounted request goes to its mount with the mount's own credential, on
// every attempt.
TEST(ProviderRouteMounts, EveryAttemptCarriesTheMountsCredential) {
  test_support::ScopedEnv secret("PELMORA_PROVIDER_TEST_TOKEN", "mount-secret");
  // The fake upstream's address is already in openai_url when this callback runs, so the mount can
  // be built on it. The trailing slash on "/base/" is deliberate input: joined with
  // "/deployments/x/chat" it must not give a double slash.
  Proxy proxy([](config::Config& c) {
    c.max_retries = 1;
    c.provider_mounts = Json::object(
        {{"team", Json::object({{"base_url", c.openai_url.as_string() + "/base/"},
                                {"provider", "openai"},
                                {"auth", "bearer"},
                                {"token_env", "PELMORA_PROVIDER_TEST_TOKEN"},
                                {"tenants", Json::array({"local"})},
                                {"paths", Json::object({{"/v1/chat/completions", "/deployments/x/chat"}})},
                                {"query", Json::object({{"api-version", "2024"}})}})}});
  });
  FakeReply busy = FakeReply::json(503, Json::object());
  // Asks for the retry without a delay, which keeps the test quick.
  busy.headers.emplace_back("retry-after", "0");
  proxy.fake.script(busy);
  proxy.fake.script(FakeReply::json(200, Json::object()));
  Reply got = proxy.call("POST", "/providers/team/v1/chat/completions?x=1",
                         "authorization: Bearer client-key\r\n", kChat);
  EXPECT_EQ(got.status, 200);
  const auto sent = proxy.fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    // The path is replaced through the mount's table, the client's query comes first and the
    // mount's own parameter is appended. The client's bearer token must not get through, and the
    // internal mount header must not leak upstream. Checking both requests shows that the retry is
    // built the same way as the first attempt.
    EXPECT_EQ(request.target, "/base/deployments/x/chat?x=1&api-version=2024");
    EXPECT_EQ(request.header("authorization"), "Bearer mount-secret");
    EXPECT_EQ(request.header("x-pelmora-internal-mount"), "");
  }
  // A client may not name a mount itself.
  EXPECT_EQ(proxy.call("POST", "/v1/chat/completions", "x-pelmora-internal-mount: team\r\n", kChat).status, 400);
}

// A mount whose credential is missing refuses the request before anything
// is sent. The route counts its attempt before signing it, the expansion
// loop a round only once it is signed.
TEST(ProviderRouteMounts, AMissingCredentialRefusesBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    bool loop;
    std::int64_t counted;
  };
  // Both cases end in the same 503 and send nothing; they differ in the attempts counted, 1 on the
  // route and 0 in the loop.
  for (const Case& c : {Case{"an attempt of the route", false, 1}, Case{"a round of the expansion loop", true, 0}}) {
    // Removes the variable while the case runs, so a value set on the machine cannot supply the
    // credential.
    test_support::ScopedEnv unset("PELMORA_PROVIDER_TEST_TOKEN", std::nullopt);
    Proxy proxy(
        [](config::Config& config) {
          config.optimize = true;
          config.provider_mounts = Json::object({{"team", Json::object({{"base_url", config.openai_url.as_string()},
                                                                        {"provider", "openai"},
                                                                        {"auth", "bearer"},
                                                                        {"token_env", "PELMORA_PROVIDER_TEST_TOKEN"},
                                                                        {"tenants", Json::array({"local"})},
                                                                        {"paths", Json::object({{"/v1/chat/completions",
                                                                                                 "/v1/chat/completions"}})}})}});
        },
        [&c](server::Application& app) {
          // The body is a coroutine, and it reaches c through the lambda object, so that object
          // and the loop variable must both outlive the call. The proxy is declared inside the
          // loop body and is destroyed before c changes.
          app.set_optimizing_branch([&c](server::RequestContext, std::shared_ptr<server::Planning> p) -> net::Task<void> {
            // No expansion loop is installed in this test, so with the flag set the application's
            // own loop does the round.
            p->facts->expand_loop = c.loop;
            co_return;
          });
        });
    Reply got = proxy.call("POST", "/providers/team/v1/chat/completions", "", kChat);
    EXPECT_EQ(got.status, 503) << c.name;
    EXPECT_NE(got.body.find("provider_credential_unavailable"), std::string::npos) << c.name << ": " << got.body;
    EXPECT_TRUE(proxy.fake.requests().empty()) << c.name;
    EXPECT_EQ(proxy.stats().at("upstream_attempts").as_int(), c.counted) << c.name;
    ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); })) << c.name;
    // The refusal comes after the request has its row, so that row has to be settled too and not
    // left pending.
    EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE state = 'pending'"), 0) << c.name;
  }
}

// Planning's optimizing branch and the expansion loop are seams: what they
// leave in the session map shapes the reply.
TEST(ProviderRouteSeams, TheSessionMapShapesTheReplyHeaders) {
  Proxy proxy([](config::Config& c) { c.optimize = true; },
              [](server::Application& app) {
                app.set_optimizing_branch([](server::RequestContext, std::shared_ptr<server::Planning> p) -> net::Task<void> {
                  p->body.as_object().set("planned", Json(true));
                  p->changes.push_back(Json::object({{"encoding", "test_v1"},
                                                     {"before_tokens", 10},
                                                     {"after_tokens", 4},
                                                     {"fidelity", "byte_exact"},
                                                     {"optimizer_version", "t"}}));
                  // In seconds, while the column is in milliseconds: 0.25 is read back as 250. The
                  // change above gives the saved tokens, 10 - 4 = 6.
                  p->elapsed = 0.25;
                  JsonObject& session = *p->session_result;
                  session.set("state", Json("continued"));
                  session.set("revision", Json(3));
                  session.set("cache_frozen_messages", Json(2));
                  // Only keys with a true value are named in the header. b is false and drops out,
                  // while the number 1 counts as true, which gives "a,c".
                  session.set("output_shaping", Json::object({{"a", true}, {"b", false}, {"c", 1}}));
                  co_return;
                });
              });
  Reply got = proxy.call("POST", "/v1/chat/completions", "", kChat);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.get("x-pelmora-session-state"), "continued");
  EXPECT_EQ(got.headers.get("x-pelmora-session-revision"), "3");
  // The branch leaves the reused-message count unset, and a missing entry must give no header at
  // all instead of an empty one or a zero.
  EXPECT_FALSE(got.headers.contains("x-pelmora-session-reused-messages"));
  EXPECT_EQ(got.headers.get("x-pelmora-cache-frozen-messages"), "2");
  EXPECT_EQ(got.headers.get("x-pelmora-output-shaped"), "a,c");
  EXPECT_NE(proxy.fake.requests()[0].body.find(R"("planned":true)"), std::string::npos);
  ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
  auto row = proxy.rows("SELECT optimizer_ms, local_saved_tokens FROM requests")[0];
  EXPECT_EQ(row["optimizer_ms"].opt_double(), 250.0);
  EXPECT_EQ(row["local_saved_tokens"].opt_int(), 6);
}

TEST(ProviderRouteSeams, TheExpansionLoopAnswersOrFallsBackToTheOriginal) {
  // Written by the test thread and read on the server's side, hence atomic. It is declared before
  // the proxy, as is the original body, because the callbacks hold references to both and must not
  // outlive them.
  std::atomic<bool> answer{false};
  const Json original = Json::object(
      {{"model", "m"}, {"messages", Json::array({Json::object({{"role", "user"}, {"content", "x"}})})}, {"original", true}});
  Proxy proxy(
      [](config::Config& c) { c.optimize = true; },
      [&](server::Application& app) {
        app.set_optimizing_branch([&](server::RequestContext, std::shared_ptr<server::Planning> p) -> net::Task<void> {
          p->changes.push_back(Json::object({{"encoding", "test_v1"}, {"before_tokens", 10}, {"after_tokens", 4}}));
          p->facts->expand_loop = true;
          p->facts->expand_original = original;
          co_return;
        });
        server::Application* self = &app;
        app.set_expand_loop([&answer, self](server::ExpandRequest& call) -> net::Task<std::optional<net::Response>> {
          // An empty result means that the loop declines. The route then sends the original body
          // itself and says so in the recovery header.
          if (!answer) co_return std::nullopt;
          EXPECT_EQ(call.max_rounds, 1);
          EXPECT_TRUE(call.anchor.has_value());
          // Copies the id and the tenant, so the work does not depend on the call object once it
          // has been handed over. Store access blocks, which is why it is passed to run_blocking
          // and not done on the event loop.
          auto finish = [self, id = call.identifier, tenant = call.tenant.id] {
            self->context().store().finish(id, tenant, 200);
          };
          co_await net::run_blocking(std::move(finish));
          net::Response reply = net::Response::text(200, "looped");
          reply.headers.set("x-pelmora-request-id", call.identifier);
          reply.headers.set("x-pelmora-expand-rounds", "1");
          co_return reply;
        });
      });
  Reply fallback = proxy.call("POST", "/v1/chat/completions", "", kChat);
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.headers.get("x-pelmora-recovery-fallback"), "original-request");
  // The planned body is discarded on this path: what goes out is the saved original, marked by its
  // extra "original" field.
  EXPECT_EQ(proxy.fake.requests()[0].body, brindlecoast::core::dumps(original));
  answer = true;
  Reply looped = proxy.call("POST", "/v1/chat/completions", "", kChat);
  EXPECT_EQ(looped.body, "looped");
  EXPECT_EQ(looped.headers.get("x-pelmora-expand-rounds"), "1");
  // Still one request, the fallback's; the looped answer was made without the upstream.
  EXPECT_EQ(proxy.fake.requests().size(), 1u);
  ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
  // The fall-back sent no change; the loop settled its own row.
  auto rows = proxy.rows("SELECT transforms, status, state FROM requests ORDER BY started");
  // Ordered by start, row 0 is the fallback and row 1 the looped request. The branch recorded a
  // change for both, but the fallback must store an empty list because its planned body was never
  // sent. The loop passes finish just an id, a tenant and a status, and such a row ends as
  // "unknown", not "complete".
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["transforms"].opt_text(), "[]");
  EXPECT_EQ(rows[1]["state"].as_text(), "unknown");
  EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE state = 'pending'"), 0);
}

// A reply the server never serves still settles its request.
TEST(ProviderRouteSettlement, AReplyThatIsNeverServedStillSettles) {
  Proxy proxy;
  std::promise<int> handed;
  net::Request request;
  request.method = "POST";
  // No server has parsed this request, so the target, raw path and path that parsing would fill in
  // are set by hand.
  request.target = request.raw_path = request.path = "/v1/chat/completions";
  request.headers.add("host", "127.0.0.1");
  request.body = net::body_of(kChat);
  // Calls the route directly on the server's own loop. The reply is destroyed when the coroutine
  // ends, with its body never read, and that alone has to settle the request. The captured locals
  // remain valid because the test waits for the promise and then for the proxy to become idle.
  boost::asio::co_spawn(
      proxy.running->loop().executor(),
      [&]() -> net::Task<void> {
        net::Response reply = co_await proxy.app->proxy(request);
        handed.set_value(reply.status);
      },
      boost::asio::detached);
  EXPECT_EQ(handed.get_future().get(), 200);
  ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
  // The upstream was reached, hence one attempt, and the status was 200, but nobody read the body
  // to its end, so the outcome is recorded as "unknown".
  EXPECT_EQ(proxy.rows("SELECT state FROM requests")[0]["state"].as_text(), "unknown");
  EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM attempts"), 1);
}

// Many clients at once, some leaving mid-reply: every request settles once
// and every slot comes back.
TEST(ProviderRouteSettlement, ConcurrentClientsSettleEachRequestOnce) {
  // More slots than the 12 client threads, so live clients alone cannot use them up; it takes
  // requests still settling after their clients left.
  Proxy proxy([](config::Config& c) { c.max_inflight = 16; },
              [](server::Application& app) { app.context().store().update_policy("local", policy()); });
  constexpr int kThreads = 12;
  constexpr int kEach = 6;
  const std::string body = R"({"model":"claude-x","max_tokens":5,"stream":true,"messages":[]})";
  std::atomic<int> answered{0};
  // On a machine slow enough that the settlements of the clients that left
  // still hold their slots after the 0.1 s a request waits for one, the
  // request is refused (429 "proxy_overloaded") before it has a row; one
  // whose connection the machine refused got no answer at all.
  std::atomic<int> refused{0};
  const auto never_admitted = [](int status) { return status == 429 || status == 0; };
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Client client(proxy.port());
        client.send(request_text("POST", "/v1/messages", "anthropic-version: 1\r\n", body));
        // With six rounds per thread, each remainder of 3 comes up twice, so 2 of 6 clients leave
        // after the head: 24 of the 72 in total, spread so that the threads do not all leave in
        // the same round.
        if ((t + i) % 3 == 0) {
          if (never_admitted(client.head().status)) ++refused;
          client.kill();
          continue;
        }
        Reply got = client.read();
        if (never_admitted(got.status)) ++refused;
        // Counts whole replies only, so each one counted here must have a row marked "complete".
        if (got.status == 200 && got.complete) ++answered;
      }
    });
  }
  for (auto& client : clients) client.join();
  // Joining the threads is not enough: the requests of clients that left are settled after their
  // connections have gone.
  ASSERT_TRUE(Proxy::eventually([&] { return idle(proxy); }));
  const std::int64_t requests = count(proxy, "SELECT COUNT(*) AS n FROM requests");
  // Refused requests have no row, so with 3 refused the table must hold 72 - 3 = 69. A lost or
  // doubled row breaks the equality.
  EXPECT_EQ(requests, kThreads * kEach - refused.load());
  EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE state = 'pending'"), 0);
  // One attempt for each admitted request: a client leaving must not cause a second send.
  EXPECT_EQ(count(proxy, "SELECT COUNT(*) AS n FROM attempts"), requests);
  // A lower bound, because the proxy may have finished a reply whose client had already left; such
  // a row is complete without being counted as answered.
  EXPECT_GE(count(proxy, "SELECT COUNT(*) AS n FROM requests WHERE state = 'complete'"), answered.load());
  EXPECT_EQ(proxy.stats().at("requests").as_int(), requests);
}

}  // namespace
