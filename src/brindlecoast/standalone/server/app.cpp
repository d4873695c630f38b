#include "brindlecoast/service/storage_modules.hpp"
#include "brindlecoast/standalone/server/app.hpp"

#include <cmath>
#include <iostream>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/net/trusted_host.hpp"
#include "brindlecoast/service/api.hpp"
#include "brindlecoast/service/compaction.hpp"
#include "brindlecoast/service/compat.hpp"
#include "brindlecoast/service/context_references.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/engine_hooks.hpp"
#include "brindlecoast/service/mcp.hpp"
#include "brindlecoast/service/mcp_remote.hpp"
#include "brindlecoast/service/optimizer/process.hpp"
#include "brindlecoast/service/providers/mounts.hpp"
#include "brindlecoast/service/providers/path_settings.hpp"
#include "brindlecoast/service/optimizer/runtime.hpp"
#include "brindlecoast/service/scim_api.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/version.hpp"
#include "brindlecoast/service/warmup.hpp"
#include "brindlecoast/standalone/server/optimizing.hpp"
#include "brindlecoast/standalone/server/upstream.hpp"
#include "brindlecoast/standalone/server/refusals.hpp"

namespace brindlecoast::standalone::server {

using net::Request;
using net::Response;
using net::Task;

namespace {

// Planning's compaction step on the engine's compactor.
OptimizingServices::Compact compact_with(service::engine::Engine* engine, std::shared_ptr<const core::Clock> clock) {
  return [engine, clock = std::move(clock)](const core::Json& body, std::string_view scope,
                                            const optimizing::CompactionLimits& limits,
                                            const OptimizingServices::Keep& keep) {
    const service::compaction::ApplyOptions o = optimizing::compaction_options(limits, keep, clock->wall());
    service::compaction::Applied applied = engine->compactor.apply(body, std::string(scope), o);
    return std::pair<std::optional<core::Json>, core::JsonArray>(std::move(applied.body), std::move(applied.changes));
  };
}

// Planning's context-reference step: the pass over the session's candidate
// body. An unchanged body goes back as the copy the session handed over.
OptimizingServices::References references(std::shared_ptr<const core::Clock> clock) {
  return [clock = std::move(clock)](const core::Json& body, const std::vector<std::string>& protected_tools,
                                    std::size_t start_index, double budget_ms) {
    service::context_references::ApplyOptions o;
    o.protected_tools = protected_tools;
    o.start_index = start_index;
    o.budget_ms = budget_ms;
    o.clock = clock.get();  // its deadline on the application's clock
    service::context_references::ApplyResult applied = service::context_references::apply(body, o);
    return std::pair<core::Json, core::JsonArray>(applied.body ? std::move(*applied.body) : body,
                                                  std::move(applied.changes));
  };
}

const std::vector<std::string> kAllMethods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};

// The recovery server reaches the caller check and the durable state
// through the context on every call.
service::mcp::RecoveryServices recovery_services(const Context& context) {
  const Context* shared = &context;
  return service::mcp::RecoveryServices{
      .authorize = [shared](const net::Headers& headers) -> Task<std::string> {
        Authorized caller = co_await shared->authorization().authorize(headers, "tools", true);
        co_return caller.tenant.id;
      },
      .read_elisions =
          [shared](const std::string& tenant, const std::vector<std::string>& handles) {
            return service::durable::of(shared->store()).read_elisions(tenant, handles);
          }};
}

// The remote server reaches the caller check, the store and the shared
// permits through the context, and counts its settlements in the
// application's lifecycle.
service::mcp_remote::Host remote_host(const Context& context, Lifecycle& owner) {
  const Context* shared = &context;
  Lifecycle* lifecycle = &owner;
  return service::mcp_remote::Host{
      .authorize = [shared](const net::Headers& headers, std::string scope) -> Task<service::mcp_remote::Caller> {
        Authorized caller = co_await shared->authorization().authorize(headers, std::move(scope), true);
        co_return service::mcp_remote::Caller{std::move(caller.tenant.id), std::move(caller.actor)};
      },
      .store = &context.store(),
      .shared = &context.permits(),
      .max_inflight = context.settings().max_inflight,
      .public_url = context.settings().public_url.text,
      .durable_state = context.settings().durable_state_enabled,
      .mcp_upstreams = core::Json(context.settings().mcp_upstreams),
      .hosted = context.settings().hosted,
      .settling =
          [lifecycle](int delta) {
            if (delta > 0) {
              ++lifecycle->settling;
            } else {
              --lifecycle->settling;
            }
          }};
}

}  // namespace

namespace {

// Every refusal, whatever raised it: never cached, never sniffed.
net::Headers refusal_headers() { return {{"cache-control", "no-store"}, {"x-content-type-options", "nosniff"}}; }

}  // namespace

Response refusal_response(const storage::Denied& refusal, std::string_view public_url) {
  net::Headers headers = refusal_headers();
  if (refusal.status() == 429) headers.add("retry-after", "1");
  if (refusal.status() == 401) {
    while (!public_url.empty() && public_url.back() == '/') public_url.remove_suffix(1);
    headers.add("www-authenticate",
                "Bearer resource_metadata=\"" + std::string(public_url) + "/.well-known/oauth-protected-resource\"");
  }
  const std::string_view hint = core::refusal_hint(refusal.code());
  if (hint.empty()) return Response::error(refusal.status(), refusal.code(), std::move(headers));
  return Response::json(
      refusal.status(),
      core::Json::object({{"error", core::Json::object({{"type", std::string(refusal.code())},
                                                        {"message", std::string(hint)}})}}),
      std::move(headers));
}

namespace {

// What goes upstream keeps to the base URL's path, whichever route, mount
// or path prefix takes the request: a path that could leave it (a dot
// segment or a backslash, written plainly or percent-encoded) is answered
// 400 "invalid_request" before any other layer or route sees it, so before
// authorization, a slot or a row. A WebSocket handshake is refused with the
// same answer.
Task<Response> refuse_escaping_paths(Request& request, const net::Handler& next) {
  if (escapes_base_path(request.path)) co_return Response::error(400, "invalid_request", refusal_headers());
  co_return co_await next(request);
}

}  // namespace

Application::~Application() = default;

Task<Plan> Application::prepare(core::Json body, std::string path, const net::Headers& headers,
                                const storage::TenantRecord& tenant, core::JsonObject* session_result,
                                std::optional<std::size_t> body_bytes, RequestFacts* facts,
                                std::optional<Prewritten> written) {
  return plan_request(RequestContext(*this), std::move(body), std::move(path), headers, tenant, session_result,
                      body_bytes, facts, std::move(written));
}

Response Application::denied(const storage::Denied& refusal) const {
  return refusal_response(refusal, context_->settings().public_url.text);
}

// The error mapping between the middleware and the routes.
Task<Response> Application::mapped(Request& request) {
  std::exception_ptr failure;
  try {
    co_return co_await router_(request);
  } catch (const storage::Denied& refusal) {
    co_return denied(refusal);
  } catch (const core::Rejected&) {
    co_return Response::error(400, "invalid_request", refusal_headers());
  } catch (const core::MissingKey&) {
    co_return Response::error(400, "invalid_request", refusal_headers());
  } catch (const service::sql::IntegrityError&) {
    co_return Response::error(409, "conflict", refusal_headers());
  } catch (const service::sql::NotWritable& failure) {
    // A full disk or a read-only file: the operator is told which file, the
    // client that it may try again. Nothing stays broken; the first write
    // that succeeds again serves.
    std::cerr << "pelmora: the store cannot write"
              << (failure.file().empty() ? std::string() : " to " + failure.file()) << " (" << failure.what()
              << "); requests are refused until it can\n"
              << std::flush;
    co_return denied(storage::Denied(refusals::store_not_writable));
  }
}

net::Handler Application::handler() { return chain_; }

// A mount's bare prefix ("/mcp" without its slash) is its endpoint too: it
// must never reach the provider route, which would forward the caller's
// credentials upstream.
const net::Handler* Application::bare_mount(Request& request) const {
  for (const auto& [prefix, handler] : mcp_mounts_) {
    if (request.path == prefix) {
      request.params["path"] = "/";
      return &handler;
    }
  }
  return nullptr;
}

Task<Response> Application::catch_all(Request& request) {
  if (const net::Handler* mount = bare_mount(request)) co_return co_await (*mount)(request);
  // The provider route refuses while draining by itself, after answering
  // the root probe; a replacement is refused here first.
  if (!proxy_) co_return co_await proxy(request);
  if (!context_->accepting()) throw storage::Denied(refusals::service_draining);
  co_return co_await proxy_(request);
}

Task<Response> Application::catch_all_websocket(Request& request) {
  if (const net::Handler* mount = bare_mount(request)) co_return co_await (*mount)(request);
  if (websocket_proxy_) co_return co_await websocket_proxy_(request);
  co_return co_await websocket_proxy(request);
}

std::unique_ptr<Application> create_app(const config::Config& raw, std::shared_ptr<net::Transport> transport,
                                        std::shared_ptr<const core::Clock> clock) {
  // Configuration.
  config::Settings settings = raw.settings();
  // The passage ranker, verified and loaded once; a bundle that fails any
  // check stops the creation.
  std::unique_ptr<const service::optimizer::learned_ranker::PassageRanker> passage_ranker;
  if (settings.passage_model) {
    const config::Settings::PassageModel& m = *settings.passage_model;
    passage_ranker = service::optimizer::learned_ranker::load_bundle(core::JsonObject{
        {"model_path", core::Json(m.model_path)},
        {"manifest_path", core::Json(m.manifest_path)},
        {"signature_path", core::Json(m.signature_path)},
        {"public_key_path", core::Json(m.public_key_path)}});
  }
  // The process-wide runtime, with the configured accelerator.
  if (!service::optimizer::runtime::Runtime::current() || !settings.native_library.empty()) {
    service::optimizer::runtime::Runtime::start(service::optimizer::runtime::Options::from_settings(settings));
  }
  std::unique_ptr<Application> app(new Application());
  app->lifecycle_.transport = std::move(transport);
  app->context_ = std::make_unique<Context>(std::move(settings), std::move(clock), app->lifecycle_);
  Context& context = *app->context_;
  const config::Settings& c = context.settings();
  // The store (a local store always creates its schema), on the
  // context's clock.
  context.set_store(std::make_unique<storage::Store>(c.database_url.reveal(), c.encryption_key.reveal(),
                                                     c.auto_migrate || !c.hosted, c.postgres_tenant_role,
                                                     service::storage_modules()));
  context.store().set_clock(context.clock());
  // The session history limits of the durable state.
  service::durable::DurableState& durable = service::durable::of(context.store());
  durable.clock = context.clock();
  durable.session_limit = c.session_max_bytes;
  durable.tenant_session_limit = c.tenant_session_max_bytes;
  durable.session_count_limit = c.session_max_count;
  // The local tenant; a first start that races another on the same
  // database reads the winner's tenant back instead of failing.
  if (!c.hosted) {
    context.store().ensure_tenant("local", core::Json::object({{"requests_per_minute", 100000},
                                                                {"tokens_per_minute", 2000000000},
                                                                {"max_inflight", c.max_inflight}}));
  }
  // The compression engine, the upstream circuit breaker and the token
  // validator, each on the application's clocks.
  context.set_engine(std::make_unique<service::engine::Engine>(c.cache_bytes, static_cast<double>(c.cache_ttl.count()),
                                                               context.clock()));
  context.engine().degraded_counts = &context.stats().degraded;
  // Code elision runs only where planning hands the engine an elision store.
  service::engine_hooks::install(context.engine());
  context.set_circuit(std::make_unique<service::resilience::CircuitBreaker>(
      c.circuit_breaker_failures, static_cast<double>(c.circuit_breaker_cooldown.count()), context.clock()));
  context.set_token_validator(std::make_unique<service::auth::OIDC>(c, context.clock()));
  // The one authorization service every route group receives.
  context.set_authorization(std::make_unique<ProxyAuthorization>(context));

  app->passage_ranker_ = std::move(passage_ranker);
  service::engine::Engine* engine = &app->context().engine();
  app->set_optimizing_branch(optimizing_branch(OptimizingServices{.compact = compact_with(engine, app->context().shared_clock()), .references = references(app->context().shared_clock())}));
  app->set_warm([](service::engine::Engine& engine, const core::JsonObject& policy, std::int64_t budget_ms) {
    return service::warmup::warm(&engine, service::config::read_policy(policy), budget_ms);
  });
  Application* loop_owner = app.get();
  app->set_expand_loop([loop_owner](ExpandRequest& call) { return run_expand_loop(RequestContext(*loop_owner), call); });

  // Routes: the route groups in matching order, then the catch-all routes.
  Application* self = app.get();
  auto bind = [self](auto member) {
    return [self, member](Request& request) -> Task<Response> { co_return co_await (self->*member)(request); };
  };
  net::Router& router = app->router_;
  // The service API and its component endpoint (with the passage ranker
  // for the endpoint's search view) and the SCIM endpoint.
  const service::host::Mount api = [self](net::Router& routes, const Context& shared) {
    service::api::mount(routes, service::api::Host{.context = &shared, .passage_ranker = self->passage_ranker()});
  };
  const service::host::Mount scim = [](net::Router& routes, const Context& shared) {
    service::scim_api::mount(routes, service::scim_api::Host{.context = &shared});
  };
  const service::host::Mount groups[] = {mount_status, api, scim};
  for (const service::host::Mount& mount : groups) mount(router, app->context());
  router.add("/{path:path}", kAllMethods, bind(&Application::catch_all));
  router.add_websocket("/{path:path}", bind(&Application::catch_all_websocket));
  // The MCP mounts go before every route, the recovery server first.
  if (c.mcp_enabled) {
    service::mcp_remote::Remote remote = service::mcp_remote::remote_server(remote_host(context, app->lifecycle_));
    app->mcp_remote_ = std::move(remote.server);
    app->mcp_mounts_.emplace_back("/mcp", remote.endpoint);
    router.mount_front("/mcp", std::move(remote.endpoint));
    if (c.durable_state_enabled) {
      service::mcp::Recovery recovery = service::mcp::recovery_server(recovery_services(context));
      app->mcp_recovery_ = std::move(recovery.server);
      app->mcp_mounts_.emplace_back("/mcp-recovery", recovery.guarded);
      router.mount_front("/mcp-recovery", std::move(recovery.guarded));
    }
  }

  // Middleware: the last listed runs first.
  app->chain_ = net::wrap(bind(&Application::mapped),
                          {service::compat::BrandCompatibility(), net::TrustedHost(c.allowed_hosts),
                           service::providers::ProviderMounts(c.provider_mounts), service::providers::PathSettings(),
                           refuse_escaping_paths});
  return app;
}

}  // namespace brindlecoast::standalone::server
