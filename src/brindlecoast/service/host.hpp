#pragma once
// The service host: one Services context per application, built by the
// composition root (the proxy's create_app) and handed to every route group.
// It owns what the routes share: the typed settings, the tenant store, the
// compression engine, the upstream circuit breaker, the access-token
// validator, the process counters, the in-flight permits, the clock and
// the tenants' derived configuration; the upstream client and the worker
// pool are set by the start-up hook and cleared by the shut-down.
//
// A route group mounts through one signature, Mount: it adds its routes to
// the router and keeps a reference to the context, which outlives the
// router.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/router.hpp"
#include "brindlecoast/net/semaphore.hpp"
#include "brindlecoast/service/auth.hpp"
#include "brindlecoast/service/config.hpp"
#include "brindlecoast/service/config/tenant_policy.hpp"
#include "brindlecoast/service/degraded.hpp"
#include "brindlecoast/service/engine.hpp"
#include "brindlecoast/service/resilience.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::optimizer::process {
class ProcessOptimizer;
}

namespace brindlecoast::service::host {

// The process counters: the eleven below, changed only on the event loop,
// then the counters of degraded requests (degraded.hpp), which worker
// threads bump too.
struct Stats {
  std::int64_t requests = 0;
  std::int64_t upstream_attempts = 0;
  std::int64_t transformed_blocks = 0;
  std::int64_t local_input_tokens = 0;
  std::int64_t local_output_tokens = 0;
  double optimizer_seconds = 0.0;
  std::int64_t active = 0;
  std::int64_t upstream_errors = 0;
  std::int64_t websocket_sessions = 0;
  std::int64_t compression_cache_hits = 0;
  double warmup_seconds = 0.0;
  degraded::Counters degraded;

  // The counters in their fixed order, the degraded requests' last.
  core::JsonObject snapshot() const;
  // One line per counter, "pelmora_<name> <value>\n".
  std::string metrics() const;
};

struct Services {
  // `clock` defaults to the system's clocks (core::system_clock()).
  explicit Services(config::Settings given, std::shared_ptr<const core::Clock> clock = nullptr);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  const config::Settings settings;
  // The one clock every part reads time from: the store's and the durable
  // state's records, the engine's cache lifetimes and deadlines, the
  // circuit's cooldowns, the access tokens' time claims.
  const std::shared_ptr<const core::Clock> clock;
  std::unique_ptr<storage::Store> store;
  // Per-tenant derived configuration: each tenant's policy decoded once per
  // revision with its tuning gates and pattern tables, the cache the store
  // reads through (Store::policies()), so that authorization, the
  // preflight, admission and planning share one decoding.
  std::shared_ptr<config::TenantPolicies> policies;
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<resilience::CircuitBreaker> circuit;
  std::unique_ptr<auth::OIDC> oidc;
  Stats stats;
  // max_inflight permits, shared by the proxy routes, the service API and
  // the MCP servers.
  net::Semaphore semaphore;
  // A WebSocket session with no provider message for longer than this while
  // no response is in flight ends (1011).
  net::Duration websocket_idle_limit = std::chrono::seconds(300);
  // Replaces the network for the shared upstream client (tests).
  std::shared_ptr<net::Transport> transport;
  // Set by the start-up hook, cleared by the shut-down: the shared upstream
  // client and the worker pool (when one runs).
  net::HttpClient* client = nullptr;
  optimizer::process::ProcessOptimizer* optimizer = nullptr;
  // True until the application drains; read and written on the loop.
  bool accepting = true;
  // Route clean-ups and settlements in progress (on the loop); the shut-down
  // waits until none is left. `closed` once the shut-down has finished.
  std::size_t settling = 0;
  bool closed = false;
};

// A route group's mounting: adds its routes to `router`; the handlers may
// keep `services`, which outlives the router.
using Mount = std::function<void(net::Router& router, Services& services)>;

}  // namespace brindlecoast::service::host
