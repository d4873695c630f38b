#pragma once
// The proxy application: one per process, for the desktop's session
// optimizer (local mode, the tenant "local") and the hosted multi-tenant
// service alike. create_app() builds its shared state (configuration, tenant
// store, compression engine, circuit breaker, access-token validator,
// counters, in-flight semaphore), its handlers, routes, error mapping,
// middleware and its start-up and shut-down hooks; it starts no worker, opens
// no socket and no upstream client: the hooks do that when the server runs.
//
// Routes, in matching order: the MCP mounts when `mcp_enabled` ("/mcp-recovery",
// the recovery server, when durable state is on too; "/mcp", the remote MCP
// server; each answers its bare prefix too, which is never forwarded), "/health", "/livez", "/readyz",
// "/metrics", "/pelmora/status", "/stats" (GET and HEAD), the component
// action endpoint (POST "/pelmora/v1/{action}"), the service API's
// routes (every other path under "/pelmora/" answers 404 "not_found"), the
// SCIM endpoint ("/scim/v2" and every path below it, every method), the
// catch-all HTTP route and the catch-all WebSocket route. A request meets
// PathSettings, ProviderMounts, the trusted-host check, BrandCompatibility,
// the error mapping, then the routes.
//
// The HTTP catch-all is the provider route (proxy(), route.hpp); the
// WebSocket relay installs its handler with set_websocket_proxy(), and until
// then handshakes are refused. set_proxy() replaces the provider route
// (tests, other front ends); while the application drains (accepting false)
// a replacement is refused with 503 "service_draining" before it runs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/http.hpp"
#include "brindlecoast/net/router.hpp"
#include "brindlecoast/net/semaphore.hpp"
#include "brindlecoast/service/auth.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/host.hpp"
#include "brindlecoast/service/optimizer/learned_ranker.hpp"
#include "brindlecoast/service/resilience.hpp"
#include "brindlecoast/service/storage/leases.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/standalone/server/planning.hpp"
#include "brindlecoast/standalone/server/request_context.hpp"
#include "brindlecoast/standalone/server/route.hpp"

namespace brindlecoast::service::optimizer::process {
class ProcessOptimizer;
}
namespace brindlecoast::service::mcp_core {
class Server;
}

namespace brindlecoast::standalone::server {

namespace config = service::config;
namespace storage = service::storage;

using Context = service::host::Context;
using Stats = service::host::Stats;

using Lifecycle = service::host::Lifecycle;
// The caller of a request (service/host.hpp).
using Authorized = service::host::Caller;
using TenantCheck = service::host::TenantCheck;

// The application's authorization service (the context's authorization()),
// which every route group that needs a caller receives: the local tenant,
// or in hosted mode an API key's or an access token's. An access token is
// validated over the lifecycle's upstream client and refused while there
// is none. The operator check refuses with storage::Denied
// "admin_authentication_required" 401 unless "x-pelmora-admin-key" equals
// the configured admin token.
class ProxyAuthorization final : public service::host::Authorization {
 public:
  // `context` is the caller's and outlives this one.
  explicit ProxyAuthorization(const Context& context) : context_(context) {}

  net::Task<Authorized> authorize(const net::Headers& headers, std::string scope = "proxy", bool bearer = false,
                                  TenantCheck check = {}) const override;
  void admin(const net::Headers& headers) const override;

 private:
  const Context& context_;
};

// The status group (a service::host::Mount): "/health", "/livez",
// "/readyz", "/metrics", "/pelmora/status" and "/stats", GET and HEAD.
void mount_status(net::Router& router, const Context& context);

// The blocking warm-up of the optimizer: runs its once-per-process paths on
// a throw-away engine that shares `engine`'s optimizer, under `policy`'s
// tuning tables and a budget of `budget_ms`; gives the seconds it took.
using Warm = std::function<double(service::engine::Engine& engine, const core::JsonObject& policy,
                                  std::int64_t budget_ms)>;

class Application {
 public:
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The whole middleware chain over the routes; what the server runs.
  net::Handler handler();
  // The start-up and shut-down hooks (lifespan).
  net::Task<void> startup();
  net::Task<void> shutdown();
  // Stops taking new work: readiness answers 503 and the provider route
  // "service_draining". The server calls it when a stop begins.
  void drain() noexcept { lifecycle_.accepting = false; }

  // The provider route (route.cpp).
  net::Task<net::Response> proxy(net::Request& request);
  // The WebSocket relay (websocket_proxy.cpp): the catch-all WebSocket
  // route unless set_websocket_proxy() replaced it.
  net::Task<net::Response> websocket_proxy(net::Request& request);
  // Plans one parsed model request (planning.cpp). `tenant`,
  // `session_result` and `facts` must outlive the call; `body_bytes`, the
  // size of the body's text when known, lets a small body's blocking steps
  // run inline. `written`, dumps of `body` and its estimate when the caller
  // has them, stands for planning's own; the plan's `wire` is then that same
  // text whenever no stage rewrote the body.
  net::Task<Plan> prepare(core::Json body, std::string path, const net::Headers& headers,
                          const storage::TenantRecord& tenant, core::JsonObject* session_result = nullptr,
                          std::optional<std::size_t> body_bytes = std::nullopt, RequestFacts* facts = nullptr,
                          std::optional<Prewritten> written = std::nullopt);

  // The seams of the catch-all routes (an empty handler: the provider route).
  void set_proxy(net::Handler handler) { proxy_ = std::move(handler); }
  void set_websocket_proxy(net::Handler handler) { websocket_proxy_ = std::move(handler); }
  // The warm-up the start-up runs: create_app installs the optimizer's
  // (service::warmup::warm); absent, it reports itself unavailable.
  void set_warm(Warm warm) { warm_ = std::move(warm); }
  // How long a WebSocket session may wait for a provider message while no
  // response is in flight (tests shorten it).
  void set_websocket_idle_limit(net::Duration limit) noexcept { context_->set_websocket_idle_limit(limit); }
  // When a streaming client of the expansion loop gets its reply's head, and
  // how often a keep-alive follows while the loop works (tests shorten both).
  void set_expand_stream_timing(net::Duration commit_after, net::Duration keepalive_every) noexcept {
    context_->set_expand_stream_timing(commit_after, keepalive_every);
  }
  // Planning's optimizing branch (create_app installs optimizing_branch())
  // and the server-side expansion loop.
  void set_optimizing_branch(OptimizingBranch branch) { optimizing_branch_ = std::move(branch); }
  void set_expand_loop(ExpandLoop loop) { expand_loop_ = std::move(loop); }
  const ExpandLoop& expand_loop() const noexcept { return expand_loop_; }
  const OptimizingBranch& optimizing_branch() const noexcept { return optimizing_branch_; }

  // The read-only context the route groups share (service/host.hpp).
  const Context& context() const noexcept { return *context_; }
  // The start-up and shut-down state this application owns: its lifespan,
  // drain and settlements change it; tests may stand in for the start-up.
  Lifecycle& lifecycle() noexcept { return lifecycle_; }

  net::Router& router() noexcept { return router_; }

  // The learned passage ranker of the configuration's passage_model bundle,
  // loaded once at creation; null when none is configured.
  const service::optimizer::learned_ranker::PassageRanker* passage_ranker() const noexcept {
    return passage_ranker_.get();
  }

 private:
  friend std::unique_ptr<Application> create_app(const config::Config&, std::shared_ptr<net::Transport>,
                                                 std::shared_ptr<const core::Clock>);
  Application() = default;

  net::Task<void> warm_optimizer();
  // Closes the upstream connections idle past their keep-alive, every tenth
  // keep-alive, until shut-down cancels it: after a burst of traffic they
  // would otherwise stay open until the next request.
  net::Task<void> close_idle_connections();
  const net::Handler* bare_mount(net::Request& request) const;
  net::Task<net::Response> catch_all(net::Request& request);
  net::Task<net::Response> catch_all_websocket(net::Request& request);
  net::Task<net::Response> mapped(net::Request& request);
  net::Response denied(const storage::Denied& refusal) const;

  // First, so that they outlive everything below that refers to them.
  Lifecycle lifecycle_;
  std::unique_ptr<Context> context_;
  std::unique_ptr<const service::optimizer::learned_ranker::PassageRanker> passage_ranker_;
  net::Router router_;
  net::Handler chain_;
  net::Handler proxy_;
  net::Handler websocket_proxy_;
  Warm warm_;
  OptimizingBranch optimizing_branch_;
  ExpandLoop expand_loop_;
  std::unique_ptr<service::optimizer::process::ProcessOptimizer> pool_;
  // The MCP servers, whose lifespans run with the application's.
  std::shared_ptr<service::mcp_core::Server> mcp_recovery_;
  std::shared_ptr<service::mcp_core::Server> mcp_remote_;
  // The MCP mounts by prefix, for requests to the bare prefix.
  std::vector<std::pair<std::string, net::Handler>> mcp_mounts_;
  std::unique_ptr<net::HttpClient> client_;
  std::unique_ptr<net::CancelSource> upkeep_;
  std::unique_ptr<net::BackgroundCall> warming_;
  // Ends before the store it renews on (declared after context_).
  std::unique_ptr<storage::LeaseKeeper> lease_;
};

// Builds the application from `config` (validated here). Fails with the
// configuration's, the store's or the runtime's error; no application exists
// then. `transport` replaces the network for the shared upstream client,
// `clock` the system's clocks (core::system_clock()).
std::unique_ptr<Application> create_app(const config::Config& config = config::Config(),
                                        std::shared_ptr<net::Transport> transport = nullptr,
                                        std::shared_ptr<const core::Clock> clock = nullptr);

// The compact JSON body {"error":{"type":code}} with the refusal headers:
// cache-control no-store and x-content-type-options nosniff; retry-after 1
// for 429; for 401 a bearer challenge naming the protected-resource metadata
// under `public_url`.
net::Response refusal_response(const storage::Denied& refusal, std::string_view public_url);

}  // namespace brindlecoast::standalone::server
