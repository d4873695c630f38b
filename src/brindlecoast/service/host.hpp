#pragma once
// The service host: what the route groups of one application share.
//
// - Context: the read-only context built by the composition root (the
//   proxy's create_app) and handed to every route group by const
//   reference: the typed settings, the clock, the tenant store and the
//   tenants' derived configuration, the compression engine, the upstream
//   circuit breaker, the access-token validator, the authorization service,
//   the process counters, the in-flight permits and the tenants' slots.
// - Lifecycle: the start-up and shut-down state (the upstream client, the
//   worker pool, accepting, settling, closed, the test transport), owned by
//   the application; the context reads it and counts settlements in it.
// - Authorization: the one caller and operator check every route group
//   receives through the context.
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

// The caller of a request: its tenant's record, and for a caller with an
// access token the actor it stands for (empty otherwise).
struct Caller {
  storage::TenantRecord tenant;
  std::string actor;
};

// A check of the caller's tenant (the provider route's pre-check) that
// authorization runs on the worker thread that read the tenant, in the same
// call: a request then leaves the loop once for both.
using TenantCheck = std::function<void(const storage::TenantRecord&)>;

// Who may call: the one authorization service that every route group
// receives through the context. The composition root installs it; a route
// group asks it and never decides a caller itself.
class Authorization {
 public:
  virtual ~Authorization() = default;
  // The caller of `headers` for the route's `scope`; raises the refusal of
  // a caller it does not accept. `bearer` also takes an access token as a
  // bearer "authorization"; `check`, when given, runs once the caller is
  // known, after every check of its own, and its refusal is the caller's.
  virtual net::Task<Caller> authorize(const net::Headers& headers, std::string scope = "proxy", bool bearer = false,
                                      TenantCheck check = {}) const = 0;
  // The operator check: raises the refusal unless `headers` carry the
  // operator's credentials.
  virtual void admin(const net::Headers& headers) const = 0;
};

// The start-up and shut-down state of one application, which the
// application owns and only its lifespan, its drain and the settlements
// change: the shared upstream client and the worker pool (set by the
// start-up hook, cleared by the shut-down), whether new work is taken, the
// settlements in progress and whether the shut-down has finished. Read and
// written on the event loop.
struct Lifecycle {
  // Replaces the network for the shared upstream client (tests).
  std::shared_ptr<net::Transport> transport;
  net::HttpClient* client = nullptr;
  optimizer::process::ProcessOptimizer* optimizer = nullptr;
  // True until the application drains.
  bool accepting = true;
  // Route clean-ups and settlements in progress; the shut-down waits until
  // none is left. `closed` once the shut-down has finished.
  std::size_t settling = 0;
  bool closed = false;
};

// The read-only context of one application: what a route group reads,
// each part behind its own narrow interface. The composition root (the
// proxy's create_app, or a test) fills it once; route groups receive it by
// const reference and reach the parts through the accessors below, which
// hand out the shared services themselves (the store, the engine and the
// counters change as requests run) but never let a route group replace one.
// Of the lifecycle it shows only what a request reads (accepting, the
// upstream client, the worker pool) and the settlement guard.
class Context {
 public:
  // `clock` defaults to the system's clocks (core::system_clock());
  // `lifecycle` is the application's and outlives the context.
  Context(config::Settings settings, std::shared_ptr<const core::Clock> clock, Lifecycle& lifecycle);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  const config::Settings& settings() const noexcept { return settings_; }
  // The one clock every part reads time from: the store's and the durable
  // state's records, the engine's cache lifetimes and deadlines, the
  // circuit's cooldowns, the access tokens' time claims.
  const core::Clock& clock() const noexcept { return *clock_; }
  const std::shared_ptr<const core::Clock>& shared_clock() const noexcept { return clock_; }
  storage::Store& store() const noexcept { return *store_; }
  // Per-tenant derived configuration: each tenant's policy decoded once per
  // revision with its tuning gates and pattern tables, the cache the store
  // reads through (Store::policies()), so that authorization, the
  // preflight, admission and planning share one decoding.
  config::TenantPolicies& policies() const noexcept { return *store_->policies(); }
  engine::Engine& engine() const noexcept { return *engine_; }
  resilience::CircuitBreaker& circuit() const noexcept { return *circuit_; }
  // The access-token validator.
  auth::OIDC& token_validator() const noexcept { return *token_validator_; }
  const Authorization& authorization() const noexcept { return *authorization_; }
  Stats& stats() const noexcept { return stats_; }
  // max_inflight permits, shared by the proxy routes, the service API and
  // the MCP servers.
  net::Semaphore& permits() const noexcept { return permits_; }
  // The tenants' shares of the requests in flight (see TenantSlots).
  TenantSlots& tenant_slots() const noexcept { return tenant_slots_; }
  // A WebSocket session with no provider message for longer than this while
  // no response is in flight ends (1011).
  net::Duration websocket_idle_limit() const noexcept { return websocket_idle_limit_; }
  // A streaming client whose expansion loop has not answered within
  // expand_commit_after() gets its reply's head then, and a keep-alive at
  // least every expand_keepalive_every() until the loop's reply follows.
  net::Duration expand_commit_after() const noexcept { return expand_commit_after_; }
  net::Duration expand_keepalive_every() const noexcept { return expand_keepalive_every_; }

  // What a request reads of the lifecycle: whether new work is taken, the
  // shared upstream client and the worker pool (null before the start-up
  // and after the shut-down, or when none runs), whether the shut-down has
  // finished.
  bool accepting() const noexcept { return lifecycle_.accepting; }
  net::HttpClient* upstream() const noexcept { return lifecycle_.client; }
  const optimizer::process::ProcessOptimizer* optimizer() const noexcept { return lifecycle_.optimizer; }
  bool closed() const noexcept { return lifecycle_.closed; }
  // The clean-ups and settlements in progress.
  std::size_t settling() const noexcept { return lifecycle_.settling; }

  // A clean-up or settlement in progress while it lives: the shut-down
  // waits for it (Lifecycle::settling).
  class Settlement {
   public:
    explicit Settlement(Lifecycle& lifecycle) noexcept : lifecycle_(&lifecycle) { ++lifecycle_->settling; }
    Settlement(Settlement&& other) noexcept : lifecycle_(other.lifecycle_) { other.lifecycle_ = nullptr; }
    Settlement(const Settlement&) = delete;
    Settlement& operator=(const Settlement&) = delete;
    Settlement& operator=(Settlement&&) = delete;
    ~Settlement() {
      if (lifecycle_) --lifecycle_->settling;
    }

   private:
    Lifecycle* lifecycle_;
  };
  Settlement settlement() const noexcept { return Settlement(lifecycle_); }

  // The composition: each part set once, before any route group mounts.
  void set_store(std::unique_ptr<storage::Store> store) noexcept { store_ = std::move(store); }
  void set_engine(std::unique_ptr<engine::Engine> engine) noexcept { engine_ = std::move(engine); }
  void set_circuit(std::unique_ptr<resilience::CircuitBreaker> circuit) noexcept { circuit_ = std::move(circuit); }
  void set_token_validator(std::unique_ptr<auth::OIDC> validator) noexcept { token_validator_ = std::move(validator); }
  void set_authorization(std::unique_ptr<const Authorization> authorization) noexcept {
    authorization_ = std::move(authorization);
  }
  void set_websocket_idle_limit(net::Duration limit) noexcept { websocket_idle_limit_ = limit; }
  void set_expand_stream_timing(net::Duration commit_after, net::Duration keepalive_every) noexcept {
    expand_commit_after_ = commit_after;
    expand_keepalive_every_ = keepalive_every;
  }

 private:
  const config::Settings settings_;
  const std::shared_ptr<const core::Clock> clock_;
  Lifecycle& lifecycle_;
  std::unique_ptr<storage::Store> store_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<resilience::CircuitBreaker> circuit_;
  std::unique_ptr<auth::OIDC> token_validator_;
  // Declared after the parts it reads, so that it ends first.
  std::unique_ptr<const Authorization> authorization_;
  mutable Stats stats_;
  mutable net::Semaphore permits_;
  mutable TenantSlots tenant_slots_;
  net::Duration websocket_idle_limit_ = std::chrono::seconds(300);
  net::Duration expand_commit_after_ = std::chrono::seconds(5);
  net::Duration expand_keepalive_every_ = std::chrono::seconds(10);
};

// A route group's mounting: adds its routes to `router`; the handlers may
// keep `context`, which outlives the router.
using Mount = std::function<void(net::Router& router, const Context& context)>;

}  // namespace brindlecoast::service::host
