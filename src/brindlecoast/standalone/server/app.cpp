#include "brindlecoast/service/storage_modules.hpp"
#include "brindlecoast/standalone/server/app.hpp"

#include <cmath>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/net/trusted_host.hpp"
#include "brindlecoast/service/api.hpp"
#include "brindlecoast/service/compat.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/engine_hooks.hpp"
#include "brindlecoast/service/optimizer/process.hpp"
#include "brindlecoast/service/providers/mounts.hpp"
#include "brindlecoast/service/providers/path_settings.hpp"
#include "brindlecoast/service/runtime.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/version.hpp"
#include "brindlecoast/service/warmup.hpp"
#include "brindlecoast/standalone/server/optimizing.hpp"

namespace brindlecoast::standalone::server {

using net::Request;
using net::Response;
using net::Task;

namespace {

const std::vector<std::string> kAllMethods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};

}  // namespace

Response refusal_response(const storage::Denied& refusal, std::string_view public_url) {
  net::Headers headers{{"cache-control", "no-store"}, {"x-content-type-options", "nosniff"}};
  if (refusal.status() == 429) headers.add("retry-after", "1");
  if (refusal.status() == 401) {
    while (!public_url.empty() && public_url.back() == '/') public_url.remove_suffix(1);
    headers.add("www-authenticate",
                "Bearer resource_metadata=\"" + std::string(public_url) + "/.well-known/oauth-protected-resource\"");
  }
  return Response::error(refusal.status(), refusal.code(), std::move(headers));
}

Application::Application(std::unique_ptr<Services> services) : services_(std::move(services)) {}

Application::~Application() = default;

Response Application::denied(const storage::Denied& refusal) const {
  return refusal_response(refusal, services_->settings.public_url.text);
}

// The error mapping between the middleware and the routes.
Task<Response> Application::mapped(Request& request) {
  std::exception_ptr failure;
  try {
    co_return co_await router_(request);
  } catch (const storage::Denied& refusal) {
    co_return denied(refusal);
  } catch (const core::InvalidValue&) {
    co_return Response::error(400, "invalid_request");
  } catch (const core::MissingKey&) {
    co_return Response::error(400, "invalid_request");
  } catch (const service::sql::IntegrityError&) {
    co_return Response::error(409, "conflict");
  }
}

net::Handler Application::handler() { return chain_; }

Task<Response> Application::catch_all(Request& request) {
  // The provider route refuses while draining by itself, after answering
  // the root probe; a replacement is refused here first.
  if (!proxy_) co_return co_await proxy(request);
  if (!services_->accepting) throw storage::Denied(core::Refusals::service_draining);
  co_return co_await proxy_(request);
}

Task<Response> Application::catch_all_websocket(Request& request) {
  if (websocket_proxy_) co_return co_await websocket_proxy_(request);
  co_return co_await websocket_proxy(request);
}

std::unique_ptr<Application> create_app(const config::Config& raw, std::shared_ptr<net::Transport> transport,
                                        std::shared_ptr<const core::Clock> clock) {
  // Configuration.
  config::Settings settings = raw.settings();
  // The passage ranker and the MCP servers are not part of this build:
  // a configuration that asks for them is refused rather than half served.
  if (settings.passage_model) throw core::InvalidValue("Passage models are not available in this build");
  if (settings.mcp_enabled) throw core::InvalidValue("MCP servers are not available in this build");
  // The process-wide runtime, with the configured accelerator.
  if (!service::runtime::Runtime::current() || !settings.native_library.empty()) {
    service::runtime::Runtime::start(service::runtime::Options::from_settings(settings));
  }
  auto services = std::make_unique<Services>(std::move(settings), std::move(clock));
  // The parts that take time as one reading read the context's clock.
  const auto wall = [clock = services->clock] { return clock->wall(); };
  const auto monotonic = [clock = services->clock] { return clock->monotonic(); };
  services->transport = std::move(transport);
  const config::Settings& c = services->settings;
  // The store (a local store always creates its schema), on the
  // context's clock.
  services->store = std::make_unique<storage::Store>(c.database_url.reveal(), c.encryption_key.reveal(),
                                                     c.auto_migrate || !c.hosted, c.postgres_tenant_role,
                                                     service::storage_modules());
  services->store->set_clock(wall);
  services->policies = services->store->policies();
  // The session history limits of the durable state.
  service::durable::DurableState& durable = service::durable::of(*services->store);
  durable.clock = wall;
  durable.session_limit = c.session_max_bytes;
  durable.tenant_session_limit = c.tenant_session_max_bytes;
  durable.session_count_limit = c.session_max_count;
  // The local tenant; a first start that races another on the same
  // database reads the winner's tenant back instead of failing.
  if (!c.hosted) {
    services->store->ensure_tenant("local", core::Json::object({{"requests_per_minute", 100000},
                                                                {"tokens_per_minute", 2000000000},
                                                                {"max_inflight", c.max_inflight}}));
  }
  // 7 to 12.
  services->engine = std::make_unique<service::engine::Engine>(c.cache_bytes, static_cast<double>(c.cache_ttl.count()),
                                                               monotonic);
  services->engine->degraded_counts = &services->stats.degraded;
  // Code elision runs only where planning hands the engine an elision store.
  service::engine_hooks::install(*services->engine);
  services->circuit = std::make_unique<service::resilience::CircuitBreaker>(
      c.circuit_breaker_failures, static_cast<double>(c.circuit_breaker_cooldown.count()), monotonic);
  services->oidc = std::make_unique<service::auth::OIDC>(c, monotonic, wall);

  std::unique_ptr<Application> app(new Application(std::move(services)));
  app->set_optimizing_branch(optimizing_branch());
  app->set_warm([](service::engine::Engine& engine, const core::JsonObject& policy, std::int64_t budget_ms) {
    return service::warmup::warm(&engine, policy, budget_ms);
  });
  Application* loop_owner = app.get();
  app->set_expand_loop([loop_owner](ExpandRequest& call) { return run_expand_loop(*loop_owner, call); });

  // 13, 14. Routes: the route groups in matching order, then the catch-all
  // routes.
  Application* self = app.get();
  auto bind = [self](auto member) {
    return [self, member](Request& request) -> Task<Response> { co_return co_await (self->*member)(request); };
  };
  net::Router& router = app->router_;
  const service::host::Mount groups[] = {mount_status, service::api::mount};
  for (const service::host::Mount& mount : groups) mount(router, app->services());
  router.add("/{path:path}", kAllMethods, bind(&Application::catch_all));
  router.add_websocket("/{path:path}", bind(&Application::catch_all_websocket));

  // 16, 18. Middleware: the last listed runs first.
  app->chain_ = net::wrap(bind(&Application::mapped),
                          {service::compat::BrandCompatibility(), net::TrustedHost(c.allowed_hosts),
                           service::providers::ProviderMounts(c.provider_mounts), service::providers::PathSettings()});
  return app;
}

}  // namespace brindlecoast::standalone::server
