/*
 * Drives the proxy application over real sockets and compares its replies with exact status codes,
 * header lines and bodies. A test builds a configuration, turns it into an application and hands
 * that to a small server wrapper, which runs the start-up before requests go in and the shut-down
 * at the end; string helpers then take the raw reply apart. Tests of refusals, limits or failed
 * construction skip the server and call the application or its functions directly. What must be
 * arranged in the store, such as tenants, keys and identity rows, is written before the
 * application moves into the wrapper.
 */
#include "brindlecoast/standalone/server/app.hpp"

#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "brindlecoast/net/net_support.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/identity.hpp"
#include "brindlecoast/service/optimizer/learned_ranker/bundle_support.hpp"
#include "support/captured_err.hpp"
#include "support/fake_provider/signing_key.hpp"
#include "support/scratch.hpp"
#include "brindlecoast/standalone/server/refusals.hpp"
#include "brindlecoast/service/storage/kernel/refusals.hpp"
#include "brindlecoast/service/storage/refusals.hpp"

namespace {

using brindlecoast::core::Json;
using namespace brindlecoast::net;
using namespace brindlecoast::standalone::server;
using namespace std::chrono_literals;
namespace config = brindlecoast::service::config;
namespace core = brindlecoast::core;
namespace storage = brindlecoast::service::storage;

// Zero workers and a zero warm-up limit keep a start short and leave warmup_seconds at 0.0, which
// the status test compares exactly. Tests about the warm-up set their own limit on top of this.
config::Config local_config() {
  config::Config c;
  c.optimizer_workers = 0;
  c.optimizer_warmup_ms = 0;
  return c;
}

// An application served on a free port with its start-up and shut-down.
class Served {
 public:
  // The hooks hold a plain pointer to the application, so it must outlive the server. The options
  // are taken by value and their three hooks are overwritten here; a caller can set other options
  // but not these.
  explicit Served(std::unique_ptr<Application> app, ServerOptions options = {}) : app_(std::move(app)) {
    Application* application = app_.get();
    options.startup = [application] { return application->startup(); };
    options.shutdown = [application] { return application->shutdown(); };
    options.on_drain = [application] { application->drain(); };
    // Built last, once the hooks are in place. The start-up hook runs inside this construction, so
    // a slow start-up shows as a slow constructor, which the warm-up test measures.
    server_ = std::make_unique<net_test::RunningServer>(application->handler(), options);
  }
  // The server goes first because its shut-down hook still calls into the application.
  ~Served() { server_.reset(); }
  Application& app() { return *app_; }
  std::uint16_t port() { return server_->port(); }
  int stop() { return server_->stop(); }

  // One request on a fresh connection: the whole reply.
  std::string get(const std::string& target, const std::string& headers = "", const std::string& method = "GET") {
    // "connection: close" lets read_all() end with the reply instead of waiting on a kept-open
    // connection. The extra headers are pasted in just before the blank line, so a caller must end
    // each of them with its own CRLF.
    net_test::RawConnection connection(port());
    connection.send(method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" + headers + "\r\n");
    return connection.read_all();
  }

 private:
  std::unique_ptr<Application> app_;
  std::unique_ptr<net_test::RunningServer> server_;
};

// In "HTTP/1.1 200 OK" the version and the space fill positions 0 to 8, so the three digits at
// position 9 give 200. An empty reply makes substr throw, which fails the test.
int status_of(const std::string& reply) { return std::stoi(reply.substr(9, 3)); }
// Needs a reply that has its blank line; the 4 skips the CRLF CRLF itself. A HEAD reply ends there
// and gives "".
std::string body_of(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }
// Looks in the head alone, so the same text in a body does not count. The line is matched exactly,
// including the case of its name, which is why the tests write names in lower case.
bool has_header(const std::string& reply, const std::string& line) {
  return reply.substr(0, reply.find("\r\n\r\n")).find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST(ProxyApplication, AnswersItsControlRoutesThroughTheMiddleware) {
  config::Config c = local_config();
  c.admin_token = "admin-secret";
  Served served(create_app(c));
  // A stand-in provider route: the catch-all is reached, nothing goes out.
  served.app().set_proxy([](Request&) -> Task<Response> { co_return Response::error(404, "not_found"); });
  EXPECT_EQ(body_of(served.get("/health")), R"({"status":"ok","product":"Pelmora"})");
  EXPECT_EQ(body_of(served.get("/livez")), R"({"status":"ok","product":"Pelmora"})");
  // HEAD is answered by the GET route: the same status, with the body left off.
  std::string head = served.get("/health", "", "HEAD");
  EXPECT_EQ(status_of(head), 200);
  EXPECT_EQ(body_of(head), "");
  // Sent by hand because get() writes an allowed host header of its own. This refusal is plain
  // text, unlike the JSON errors of the routes.
  std::string evil = [&] {
    net_test::RawConnection connection(served.port());
    connection.send("GET /health HTTP/1.1\r\nhost: evil.test\r\nconnection: close\r\n\r\n");
    return connection.read_all();
  }();
  EXPECT_EQ(status_of(evil), 400);
  EXPECT_EQ(body_of(evil), "Invalid host header");
  // An allowed name before a colon is no allowed host.
  for (std::string_view host : {"localhost:80@evil.test", "127.0.0.1:x.evil.test"}) {
    net_test::RawConnection connection(served.port());
    connection.send("GET /health HTTP/1.1\r\nhost: " + std::string(host) + "\r\nconnection: close\r\n\r\n");
    EXPECT_EQ(status_of(connection.read_all()), 400) << host;
  }
  // TRACE is refused outright, whereas another method the route does not serve, such as the POST
  // below, falls through to the catch-all.
  EXPECT_EQ(status_of(served.get("/health", "", "TRACE")), 405);
  // POST to a GET route reaches the catch-all.
  EXPECT_EQ(body_of(served.get("/health", "content-length: 0\r\n", "POST")), R"({"error":{"type":"not_found"}})");
  for (const char* method : {"GET", "DELETE", "OPTIONS"}) {
    std::string unknown = served.get("/pelmora/nope/deeper", "", method);
    EXPECT_EQ(status_of(unknown), 404) << method;
    EXPECT_EQ(body_of(unknown), R"({"error":{"type":"not_found"}})") << method;
  }
  EXPECT_EQ(body_of(served.get("/d/x=1/v1/messages", "content-length: 0\r\n", "POST")),
            R"({"error":{"type":"invalid_path_setting","setting":"x"}})");
  std::string reserved = served.get("/v1/messages", "X-Morrowgather-Internal-Mount: a\r\n");
  EXPECT_EQ(status_of(reserved), 400);
  EXPECT_EQ(body_of(reserved), R"({"error":{"type":"reserved_header"}})");
  EXPECT_TRUE(has_header(served.get("/health", "x-morrowgather-mode: a\r\nx-pelmora-mode: b\r\n"),
                         "content-type: application/json"));

  std::string status = served.get("/pelmora/status");
  EXPECT_EQ(status_of(status), 200);
  Json body = brindlecoast::core::loads(body_of(status));
  // Collected in a vector and not a set, so the comparison below pins the order of the members as
  // well as their names.
  std::vector<std::string> members;
  for (const auto& [name, value] : body.as_object()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"product", "version", "independent_runtime", "tallowby_dependency",
                                               "compression_model", "request_body_logging",
                                               "http_and_websocket_transforms", "usage_note", "stats"}));
  EXPECT_EQ(body.at("version").as_string(), "0.6.2");
  // Byte-for-byte equality holds because requests to control routes leave the counters alone:
  // "requests" is still 0 below although many have been served by now.
  EXPECT_EQ(body_of(served.get("/stats")), body_of(status));
  // The eleven process counters keep their names and order; the counters of
  // degraded requests follow them.
  std::vector<std::string> counters;
  for (const auto& [name, value] : body.at("stats").as_object()) {
    counters.push_back(name);
    // The two durations are floating-point values and the rest whole counts; the metrics text
    // below shows the difference as 0.0 against 0.
    EXPECT_EQ(value, name == "optimizer_seconds" || name == "warmup_seconds" ? Json(0.0) : Json(0)) << name;
  }
  EXPECT_EQ(counters, (std::vector<std::string>{
                          "requests", "upstream_attempts", "transformed_blocks", "local_input_tokens",
                          "local_output_tokens", "optimizer_seconds", "active", "upstream_errors",
                          "websocket_sessions", "compression_cache_hits", "warmup_seconds",
                          "cache_stats_read_failures", "cache_observation_failures", "shared_cache_read_failures",
                          "shared_cache_write_failures", "shared_compression_failures", "elision_store_failures",
                          "elision_read_failures", "recovery_mark_failures", "optimizer_deferrals",
                          "settlement_failures"}));

  // The metrics need the admin key even in local mode, where the status is open. No public URL is
  // configured here, so the challenge header carries the default one.
  std::string refused = served.get("/metrics");
  EXPECT_EQ(status_of(refused), 401);
  EXPECT_TRUE(has_header(refused, "cache-control: no-store"));
  EXPECT_TRUE(has_header(refused, "x-content-type-options: nosniff"));
  EXPECT_TRUE(has_header(refused,
                         R"(www-authenticate: Bearer resource_metadata="http://localhost:8825/.well-known/oauth-protected-resource")"));
  EXPECT_EQ(body_of(served.get("/metrics", "x-pelmora-admin-key: admin-secret\r\n")),
            "pelmora_requests 0\npelmora_upstream_attempts 0\npelmora_transformed_blocks 0\n"
            "pelmora_local_input_tokens 0\npelmora_local_output_tokens 0\npelmora_optimizer_seconds 0.0\n"
            "pelmora_active 0\npelmora_upstream_errors 0\npelmora_websocket_sessions 0\n"
            "pelmora_compression_cache_hits 0\npelmora_warmup_seconds 0.0\n"
            "pelmora_cache_stats_read_failures 0\npelmora_cache_observation_failures 0\n"
            "pelmora_shared_cache_read_failures 0\npelmora_shared_cache_write_failures 0\n"
            "pelmora_shared_compression_failures 0\npelmora_elision_store_failures 0\n"
            "pelmora_elision_read_failures 0\npelmora_recovery_mark_failures 0\n"
            "pelmora_optimizer_deferrals 0\npelmora_settlement_failures 0\n");
  // Differs from the right key in the case of its last letter alone, so the comparison has to be
  // exact to the end.
  EXPECT_EQ(status_of(served.get("/metrics", "x-pelmora-admin-key: admin-secreT\r\n")), 401);
  EXPECT_EQ(body_of(served.get("/readyz")), R"({"ready":true})");
}

TEST(ProxyApplication, LocalModeChecksOriginsAndTheProxyToken) {
  config::Config c = local_config();
  Served open(create_app(c));
  std::string evil = open.get("/pelmora/status", "origin: https://evil.test\r\n");
  EXPECT_EQ(status_of(evil), 403);
  EXPECT_EQ(body_of(evil), R"({"error":{"type":"origin_not_allowed"}})");
  // The scheme and the port are free; what counts is that the host is a loopback name or address.
  // The three cases cover a port, no port, and IPv6 in brackets.
  for (std::string_view origin : {"http://localhost:3000", "https://127.0.0.1", "http://[::1]:8080"}) {
    EXPECT_EQ(status_of(open.get("/pelmora/status", "origin: " + std::string(origin) + "\r\n")), 200) << origin;
  }
  // Browsers send "null" for pages without an origin of their own, such as sandboxed frames, so it
  // has to count as foreign.
  EXPECT_EQ(status_of(open.get("/pelmora/status", "origin: null\r\n")), 403);
  // A local origin first does not carry a foreign one behind it.
  EXPECT_EQ(status_of(open.get("/pelmora/status", "origin: http://localhost\r\norigin: https://evil.test\r\n")), 400);
  // With no proxy token configured, a key that comes along is ignored rather than refused.
  EXPECT_EQ(status_of(open.get("/pelmora/status", "x-pelmora-key: anything\r\n")), 200);

  c.proxy_token = "tok";
  Served guarded(create_app(c));
  std::string missing = guarded.get("/pelmora/status");
  EXPECT_EQ(status_of(missing), 401);
  EXPECT_EQ(body_of(missing), R"({"error":{"type":"proxy_authentication_error"}})");
  // "tok2" starts with the right token, so a check of the prefix alone would admit it.
  EXPECT_EQ(status_of(guarded.get("/pelmora/status", "x-pelmora-key: tok2\r\n")), 401);
  EXPECT_EQ(status_of(guarded.get("/pelmora/status", "x-pelmora-key: tok\r\n")), 200);
}

TEST(ProxyApplication, HostedModeNeedsAKeyAndShowsNoCounters) {
  // Declared before the application, so it is destroyed after it, when the database file is no
  // longer in use.
  test_support::ScratchDir folder;
  config::Config c = local_config();
  c.hosted = true;
  c.auto_migrate = true;
  c.database_url = "sqlite:///" + (folder / "hosted.sqlite").string();
  c.admin_token = std::string(40, 'a');
  c.allowed_hosts = Json::array({"127.0.0.1"});
  // The trailing slashes test the joining of the URL: they are cut before "/.well-known/..." is
  // added, so the challenge below has a single slash there.
  c.public_url = "https://gateway.test///";
  c.optimize = false;
  auto app = create_app(c);
  // The "local" tenant belongs to local mode. Hosted mode starts without it, so a caller cannot
  // fall back to it.
  EXPECT_THROW(app->context().store().tenant("local"), storage::Denied);
  app->context().store().create_tenant("acme", Json::object({{"mode", "shadow"}}));
  // The store is reached through `app` while the test still owns it; after the move below, `app`
  // is null and served.app() takes its place.
  const std::string key = app->context().store().create_key("acme").key;
  Served served(std::move(app));
  std::string anonymous = served.get("/pelmora/status");
  EXPECT_EQ(status_of(anonymous), 401);
  EXPECT_EQ(body_of(anonymous), R"({"error":{"type":"api_key_or_access_token_required"}})");
  EXPECT_TRUE(has_header(anonymous,
                         R"(www-authenticate: Bearer resource_metadata="https://gateway.test/.well-known/oauth-protected-resource")"));
  // A bearer header counts only on MCP routes.
  EXPECT_EQ(status_of(served.get("/pelmora/status", "authorization: Bearer abc\r\n")), 401);
  // A wrong key gets a different error type from a missing one, so a client can tell the two
  // apart.
  EXPECT_EQ(body_of(served.get("/pelmora/status", "x-pelmora-key: mg_wrong\r\n")),
            R"({"error":{"type":"invalid_api_key_or_scope"}})");
  Json body = brindlecoast::core::loads(body_of(served.get("/pelmora/status", "x-pelmora-key: " + key + "\r\n")));
  EXPECT_EQ(body.at("tenant").as_string(), "acme");
  EXPECT_EQ(body.at("mode").as_string(), "shadow");
  // The counters cover the whole process and so mix the tenants' traffic; a hosted caller sees its
  // own tenant and mode instead.
  EXPECT_FALSE(body.find("stats"));
  // Follows from c.optimize = false above.
  EXPECT_EQ(body.at("http_and_websocket_transforms"), Json(false));
  // Without an OIDC issuer every access token is refused.
  EXPECT_EQ(body_of(served.get("/pelmora/status", "x-pelmora-access-token: a.b.c\r\n")),
            R"({"error":{"type":"invalid_access_token"}})");
}

TEST(ProxyApplication, MapsRouteFailuresAndDrains) {
  Served served(create_app(local_config()));
  // With no co_await or co_return in it, this lambda is an ordinary function: it throws when
  // called, before a Task exists. The mapping must therefore cover the call itself and not just
  // the awaiting of its result.
  served.app().set_proxy([](Request& request) -> Task<Response> {
    if (request.path == "/invalid") throw brindlecoast::core::InvalidValue("detail that stays inside");
    if (request.path == "/missing") throw brindlecoast::core::MissingKey("key");
    if (request.path == "/conflict") throw brindlecoast::service::sql::IntegrityError("UNIQUE failed");
    if (request.path == "/limited") throw storage::Denied(brindlecoast::service::storage::refusals::request_rate_limit);
    if (request.path == "/forbidden") throw storage::Denied(brindlecoast::service::storage::kernel::refusals::tenant_inactive);
    throw std::runtime_error("unmapped");
  });
  // The comparison of the whole body proves that the exception's own text does not leak to the
  // client; a MissingKey gives the same answer.
  std::string invalid = served.get("/invalid");
  EXPECT_EQ(status_of(invalid), 400);
  EXPECT_EQ(body_of(invalid), R"({"error":{"type":"invalid_request"}})");
  EXPECT_EQ(body_of(served.get("/missing")), R"({"error":{"type":"invalid_request"}})");
  std::string conflict = served.get("/conflict");
  EXPECT_EQ(status_of(conflict), 409);
  EXPECT_EQ(body_of(conflict), R"({"error":{"type":"conflict"}})");
  // A Denied carries its own status, here 429, and the status decides the extra headers: a rate
  // limit adds retry-after, while the 403 further down gets neither that nor a challenge.
  std::string limited = served.get("/limited");
  EXPECT_EQ(status_of(limited), 429);
  EXPECT_TRUE(has_header(limited, "retry-after: 1"));
  EXPECT_FALSE(has_header(limited, "www-authenticate: x"));
  std::string forbidden = served.get("/forbidden");
  EXPECT_EQ(status_of(forbidden), 403);
  EXPECT_EQ(forbidden.find("retry-after"), std::string::npos);
  EXPECT_EQ(forbidden.find("www-authenticate"), std::string::npos);
  // The runtime_error has no mapping, so it ends as a 500 and the server goes on to answer the
  // next request.
  EXPECT_EQ(status_of(served.get("/other")), 500);

  served.app().drain();
  std::string draining = served.get("/v1/messages");
  EXPECT_EQ(status_of(draining), 503);
  EXPECT_EQ(body_of(draining), R"({"error":{"type":"service_draining"}})");
  // Readiness keeps its own body while draining instead of the service_draining error, so a probe
  // can still read it.
  std::string ready = served.get("/readyz");
  EXPECT_EQ(status_of(ready), 503);
  EXPECT_EQ(body_of(ready), R"({"ready":false})");
}

TEST(ProxyApplication, TheLocalTenantSurvivesRestartsWithItsStoredSettings) {
  test_support::ScratchDir folder;
  config::Config c = local_config();
  c.database_url = "sqlite:///" + (folder / "local.sqlite").string();
  c.max_inflight = 7;
  {
    auto first = create_app(c);
    EXPECT_EQ(first->context().store().tenant("local").policy.at("max_inflight"), Json(7));
    // Closed explicitly so that the second application opens the file as it would after a real
    // restart.
    first->context().store().close();
  }
  // The configuration supplies the limit when the tenant is first created. On the second start the
  // stored 7 wins over the new 9, so changing this setting does not alter an existing local
  // tenant.
  c.max_inflight = 9;
  auto second = create_app(c);
  EXPECT_EQ(second->context().store().tenant("local").policy.at("max_inflight"), Json(7));
  EXPECT_EQ(second->context().store().tenant("local").policy.at("requests_per_minute"), Json(100000));
}

TEST(ProxyApplication, HandsTheConfiguredSessionLimitsToTheDurableState) {
  config::Config c = local_config();
  // Three different values, so that limits handed over in the wrong order would show.
  c.session_max_bytes = 1234;
  c.tenant_session_max_bytes = 5678;
  c.session_max_count = 9;
  auto app = create_app(c);
  const brindlecoast::service::durable::DurableState& durable = brindlecoast::service::durable::of(app->context().store());
  EXPECT_EQ(durable.session_limit, 1234);
  EXPECT_EQ(durable.tenant_session_limit, 5678);
  EXPECT_EQ(durable.session_count_limit, 9);
}

TEST(ProxyApplication, RefusesWhatThisBuildCannotServe) {
  config::Config limits = local_config();
  limits.max_inflight = 0;
  try {
    // The limits are checked while the application is built, before it can serve. FAIL() is
    // reached if that does not throw.
    create_app(limits);
    FAIL();
  } catch (const brindlecoast::core::InvalidValue& failure) {
    EXPECT_STREQ(failure.what(), "Invalid resource/retry limits");
  }
}

TEST(ProxyApplication, LoadsItsSignedPassageModelOnceOrRefusesToStart) {
  namespace lr = brindlecoast::service::optimizer::learned_ranker;
  const test_support::ScratchDir dir;
  const bundle_support::Signer signer;
  // A small model is trained here, and the manifest is made for exactly these bytes, which is what
  // the altered copy below no longer matches.
  const std::string model = lr::export_model(lr::train(bundle_support::small_records()).weights);
  const core::JsonObject bundle = bundle_support::write_bundle(dir, signer, model, bundle_support::manifest_for(model));
  config::Config c = local_config();
  c.passage_model = Json(bundle);
  {
    // The inner block ends this server before the model file is overwritten.
    Served served(create_app(c));
    ASSERT_NE(served.app().passage_ranker(), nullptr);
    EXPECT_EQ(*served.app().passage_ranker()->version(), Json("ranker-1"));
    EXPECT_EQ(status_of(served.get("/health")), 200);
  }
  std::string altered = model;
  // Flips one bit and keeps the length, so a size check would miss it. The manifest and signature
  // stay as written, and the start must fail on the content of the model alone.
  altered[altered.size() / 3] ^= 0x04;
  test_support::write_file(dir / "model.onnx", altered);
  try {
    create_app(c);
    FAIL();
  } catch (const brindlecoast::core::InvalidValue& failure) {
    EXPECT_STREQ(failure.what(), "model integrity failure");
  }
  // Without a configured model the application starts normally and the pointer is null, so callers
  // must check it.
  EXPECT_EQ(create_app(local_config())->passage_ranker(), nullptr);
}

using test_support::CapturedErr;

TEST(ProxyApplication, HealthAnswersOnlyAfterAWarmUpBoundedByItsLimit) {
  config::Config c = local_config();
  c.optimizer_warmup_ms = 400;
  auto app = create_app(c);
  // Atomic because the warm-up thread writes it while the test thread reads it.
  std::atomic<bool> finished{false};
  // The warm-up outlasts its limit: it runs until the test lets it end.
  std::promise<void> release;
  // A shared future can be copied along with the lambda that captures it; a plain std::future can
  // only be moved.
  std::shared_future<void> released = release.get_future().share();
  app->set_warm([&finished, released](brindlecoast::service::engine::Engine&,
                                      const brindlecoast::core::JsonObject& policy, std::int64_t budget) {
    // The hook is told the configured limit but, as here, may overrun it; the start-up does its
    // own waiting.
    EXPECT_EQ(budget, 400);
    EXPECT_EQ(policy.at("requests_per_minute"), Json(100000));
    released.wait();
    finished = true;
    return 1.5;
  });
  // Capturing begins before the start, since the message about the passed limit is written during
  // it.
  CapturedErr err;
  const auto started = std::chrono::steady_clock::now();
  auto served = std::make_unique<Served>(std::move(app));
  const auto listening = std::chrono::steady_clock::now() - started;
  // The 400 ms limit is waited out inside the constructor. The lower bound leaves 20 ms for timer
  // tolerance, the upper one a second for a slow machine; a start that waited for the warm-up
  // itself would hang, as the release comes later.
  EXPECT_GE(listening, 380ms);
  EXPECT_LT(listening, 1400ms);
  EXPECT_EQ(status_of(served->get("/health")), 200);
  // Still running while health already answers, so its duration is not recorded yet either.
  EXPECT_FALSE(finished);
  EXPECT_EQ(served->app().context().stats().warmup_seconds, 0.0);
  // The stop begins with the warm-up still running and may end only after
  // it: the warm-up thread is joined before the pool and the store close.
  const std::uint16_t port = served->port();
  // The stopper copies let_go once stop() returns. A stop that did not wait for the warm-up would
  // return during the polling below, copy false and fail the test.
  std::atomic<bool> let_go{false};
  std::atomic<bool> stopped_after_release{false};
  std::thread stopper([&] {
    served->stop();
    stopped_after_release = let_go.load();
  });
  // The stop closes the listener first. Nothing announces that to this
  // thread, so it polls (bounded) for the refused connection.
  for (int i = 0; i < 500 && net_test::RawConnection(port).connected(); ++i) std::this_thread::sleep_for(10ms);
  // Must come before set_value(). In the other order the warm-up could end and stop() return
  // between the two lines, and a correct stop would be recorded as too early.
  let_go = true;
  release.set_value();
  stopper.join();
  EXPECT_TRUE(stopped_after_release);
  EXPECT_TRUE(finished);
  EXPECT_NE(err.text().find("pelmora: optimizer warm-up passed 400 ms; starting without waiting for it\n"),
            std::string::npos)
      << err.text();
}

TEST(ProxyApplication, AWarmUpThatFailsOrFinishesNeverStopsTheStart) {
  CapturedErr err;
  config::Config c = local_config();
  c.optimizer_warmup_ms = 2000;
  {
    auto app = create_app(c);
    app->set_warm([](auto&, const auto&, std::int64_t) -> double { return 0.123456; });
    Served served(std::move(app));
    // The duration is rounded to four decimals: 0.123456 becomes 0.1235.
    EXPECT_EQ(served.app().context().stats().warmup_seconds, 0.1235);
  }
  {
    auto app = create_app(c);
    app->set_warm([](auto&, const auto&, std::int64_t) -> double { throw brindlecoast::core::RuntimeFailure("cold"); });
    Served served(std::move(app));
    EXPECT_EQ(status_of(served.get("/health")), 200);
  }
  {
    auto app = create_app(c);
    // An empty hook is treated as a failed warm-up with a message of its own, checked last below,
    // and the start goes on as after a throw.
    app->set_warm(nullptr);
    Served without(std::move(app));
    EXPECT_EQ(status_of(without.get("/health")), 200);
  }
  EXPECT_NE(err.text().find("pelmora: optimizer warm-up failed (RuntimeFailure: cold); continuing\n"), std::string::npos)
      << err.text();
  EXPECT_NE(err.text().find("pelmora: optimizer warm-up failed (RuntimeFailure: the optimizer warm-up is not part of "
                            "this build); continuing\n"),
            std::string::npos)
      << err.text();
}

TEST(ProxyApplication, WarmsTheOptimizerUpBeforeServing) {
  CapturedErr err;
  config::Config c = local_config();
  c.optimizer_warmup_ms = 10000;
  // No hook is set, so the built-in warm-up runs. Ten seconds leave it room to finish, and the
  // absence of a message shows that it neither failed nor passed its limit.
  Served served(create_app(c));
  EXPECT_GT(served.app().context().stats().warmup_seconds, 0.0);
  EXPECT_EQ(err.text().find("warm-up"), std::string::npos) << err.text();
}

TEST(RefusalResponse, AddsTheHeadersOfItsStatus) {
  struct Case {
    // A reference, so the codes named in the table must outlive it; they are not copied.
    const core::RefusalCode& refusal;
    int status;
    std::string public_url;
    std::vector<Headers::Item> extra;
  };
  const std::vector<Case> cases = {
      {brindlecoast::service::storage::refusals::request_rate_limit, 429, "http://x", {{"retry-after", "1"}}},
      {brindlecoast::service::storage::refusals::invalid_api_key, 401, "https://g.test//",
       {{"www-authenticate", R"(Bearer resource_metadata="https://g.test/.well-known/oauth-protected-resource")"}}},
      {brindlecoast::service::storage::kernel::refusals::tenant_inactive, 403, "http://x", {}},
      {brindlecoast::standalone::server::refusals::service_draining, 503, "http://x", {}},
  };
  for (const Case& c : cases) {
    Response response = refusal_response(storage::Denied(c.refusal), c.public_url);
    // The order matters, as the lists are compared item by item: the two common headers, then
    // those of the status, then the content type. For 429 that gives cache-control,
    // x-content-type-options, retry-after, content-type.
    std::vector<Headers::Item> expected = {{"cache-control", "no-store"}, {"x-content-type-options", "nosniff"}};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    expected.emplace_back("content-type", "application/json");
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.items(), expected) << c.status;
    EXPECT_EQ(response.body, R"({"error":{"type":")" + std::string(c.refusal.code()) + R"("}})");
  }
}

// Answers every request with the identity provider's key set.
class KeySetTransport : public Transport {
 public:
  // Wraps the keys as {"keys":[...]}, the form of a JSON Web Key Set, and serialises them once for
  // the later replies.
  explicit KeySetTransport(Json keys) : body_(brindlecoast::core::dumps(Json::object({{"keys", std::move(keys)}}))) {}
  class Reply : public ClientResponse {
   public:
    explicit Reply(std::string body) : body_(std::move(body)) {}
    // The first call hands over the whole body and leaves "" behind, so the second reports the
    // end. std::exchange makes the string definitely empty, which a plain move does not promise.
    Task<std::optional<std::string>> next() override {
      if (body_.empty()) co_return std::nullopt;
      co_return std::exchange(body_, std::string());
    }
    // Dropping what is unread makes a later next() report the end.
    void close() noexcept override { body_.clear(); }

   private:
    std::string body_;
  };
  // Notes the URL so the test can check where the keys were fetched from. The reply gets its own
  // copy of the body, since reading uses it up.
  Task<std::unique_ptr<ClientResponse>> send(ClientRequest request) override {
    urls.push_back(request.url);
    auto reply = std::make_unique<Reply>(body_);
    reply->status = 200;
    co_return reply;
  }
  std::vector<std::string> urls;

 private:
  std::string body_;
};

TEST(ProxyApplication, TokenCallersAreCheckedForTheRoutesScopeAndTheirIdentity) {
  test_support::ScratchDir folder;
  // Signs the test's tokens; its JWK goes into the key set, so the application can verify them.
  test_support::SigningKey key("k1", "ES256");
  auto transport = std::make_shared<KeySetTransport>(Json::array({key.jwk()}));
  config::Config c = local_config();
  c.hosted = true;
  c.auto_migrate = true;
  c.optimize = false;
  c.database_url = "sqlite:///" + (folder / "hosted.sqlite").string();
  c.admin_token = std::string(40, 'a');
  c.allowed_hosts = Json::array({"127.0.0.1"});
  c.public_url = "https://gateway.test";
  c.oidc_issuer = "https://idp.test";
  c.oidc_jwks_url = "https://idp.test/jwks";
  c.oidc_audience = "pelmora";
  auto app = create_app(c, transport);
  app->context().store().create_tenant("acme");
  app->context().store().create_tenant("strict", Json::object({{"idp_provisioning_required", true}}));
  app->context().store().create_tenant("off");
  // The false switches the tenant off: its tokens verify but are refused as tenant_inactive below.
  app->context().store().update_policy("off", Json(), false);
  // Wall-clock seconds since the epoch, as JWT times are counted; a steady clock would not compare
  // with them. The tokens expire 600 seconds later.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto token = [&](const std::string& tenant, const std::string& scope, const std::string& subject = "user-1") {
    return key.sign(Json::object({{"iss", "https://idp.test"}, {"aud", "pelmora"}, {"sub", subject},
                                  {"exp", now + 600}, {"iat", now}, {"tenant_id", tenant}, {"scope", scope}}));
  };
  // A viewer of "strict": usage only.
  const std::string viewer = brindlecoast::service::identity::subject_actor("https://idp.test", "viewer-1");
  // The row is keyed by the actor derived from issuer and subject, so the token below must carry
  // the same pair, "viewer-1" at this issuer, to find it.
  app->context().store().tx("strict", [&](brindlecoast::service::sql::Connection& conn) {
    conn.execute("INSERT INTO pelmora_identities (tenant, actor, active, roles, revision) "
                 "VALUES (:tenant, :actor, :active, :roles, 1)",
                 {{"tenant", "strict"}, {"actor", viewer}, {"active", true}, {"roles", R"(["viewer"])"}});
  });
  Served served(std::move(app));
  auto status = [&](const std::string& credential) {
    std::string reply = served.get("/pelmora/status", "x-pelmora-access-token: " + credential + "\r\n");
    return std::to_string(status_of(reply)) + " " + body_of(reply);
  };
  EXPECT_EQ(status(token("acme", "usage proxy")).substr(0, 3), "200");
  EXPECT_NE(status(token("acme", "usage proxy")).find(R"("tenant":"acme")"), std::string::npos);
  // No identity row, and the token does not grant "usage": refused.
  EXPECT_EQ(status(token("acme", "proxy")), R"(403 {"error":{"type":"insufficient_scope"}})");
  // The scope is granted, but this tenant demands a provisioned identity and "user-1" has no row.
  // "acme" makes no such demand, so there the same subject passes on its scope alone.
  EXPECT_EQ(status(token("strict", "usage")), R"(403 {"error":{"type":"identity_not_provisioned"}})");
  EXPECT_EQ(status(token("strict", "usage", "viewer-1")).substr(0, 3), "200");
  EXPECT_EQ(status(token("off", "usage")), R"(403 {"error":{"type":"tenant_inactive"}})");
  // A tenant that does not exist is a 401, while one that is switched off is a 403.
  EXPECT_EQ(status(token("nobody", "usage")), R"(401 {"error":{"type":"unknown_tenant"}})");

  // The same viewer asking for model traffic through authorize().
  std::string outcome;
  // Declared before the client, which uses its executor and so must be destroyed first.
  EventLoop loop(1);
  Headers headers{{"authorization", "Bearer " + token("strict", "proxy", "viewer-1")}};
  ClientOptions options;
  options.transport = transport;
  HttpClient client(loop.executor(), options);
  // authorize() is called on this test's loop, so the application is pointed at a client that runs
  // on the same loop.
  served.app().lifecycle().client = &client;
  // The lambda is a temporary whose captures the coroutine uses. It lives until the end of this
  // statement, so run() has to finish the task before it returns.
  loop.run([&]() -> Task<void> {
    try {
      (void)co_await served.app().context().authorization().authorize(headers, "proxy", true);
      outcome = "admitted";
    } catch (const storage::Denied& refusal) {
      outcome = refusal.code();
    }
  }());
  // The token grants "proxy", but the stored role is viewer, which covers usage alone: the scope
  // in the token cannot widen what the identity row allows.
  EXPECT_EQ(outcome, "identity_role_denied");
  EXPECT_EQ(transport->urls.front(), "https://idp.test/jwks");
}

}  // namespace
