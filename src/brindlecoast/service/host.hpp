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
#include <optional>
#include <string>
#include <unordered_map>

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

// Each tenant's share of the in-flight requests of this process. A request
// holds a slot of its tenant from before its body is read until it is
// settled, and a tenant holds at most its policy's max_inflight slots, so
// neither a tenant's slow bodies nor its many requests can take the permits
// that every tenant shares. A request waits for its tenant's slot as it
// waits for an in-flight one, in arrival order and for a bounded time.
// A tenant's entry lives while any request holds or awaits one of its
// slots, with the limit it was made with. Used on the event loop only.
class TenantSlots {
 public:
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept
        : owner_(other.owner_), tenant_(std::move(other.tenant_)), permit_(std::move(other.permit_)) {
      other.owner_ = nullptr;
    }
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

    bool held() const noexcept { return owner_ != nullptr; }
    // Gives the slot back now; nothing happens when it is not held.
    void release() noexcept;

   private:
    friend class TenantSlots;
    Slot(TenantSlots* owner, std::string tenant, net::Semaphore::Permit permit)
        : owner_(owner), tenant_(std::move(tenant)), permit_(std::move(permit)) {}
    TenantSlots* owner_ = nullptr;
    std::string tenant_;
    net::Semaphore::Permit permit_;
  };

  TenantSlots() = default;
  TenantSlots(const TenantSlots&) = delete;
  TenantSlots& operator=(const TenantSlots&) = delete;

  // A slot of `tenant`, waiting at most `timeout` while it holds its
  // policy's max_inflight (a policy without one allows a single request);
  // nothing when none came in time. A cancelled wait sees the cancellation.
  net::Task<std::optional<Slot>> take(const storage::TenantRecord& tenant, net::Duration timeout);

 private:
  struct Entry {
    std::unique_ptr<net::Semaphore> slots;
    // Requests holding or awaiting a slot.
    std::size_t users = 0;
  };
  void leave(const std::string& tenant) noexcept;
  std::unordered_map<std::string, Entry> tenants_;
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
  // The tenants' shares of the requests in flight (see TenantSlots).
  TenantSlots tenant_slots;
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
