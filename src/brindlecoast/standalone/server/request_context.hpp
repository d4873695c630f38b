#pragma once
// The request context: what one request's stages reach of the application
// it runs in, and the only way they reach it. The planning stages, the
// optimizing branch, the provider route and its duties, the expansion loop
// and the WebSocket relay take one instead of the application.
//
// It hands out the application's read-only context (service/host.hpp) and
// the parts of it the stages read, the lifecycle pieces a request needs
// (whether new work is taken, the shared upstream client, whether the
// shut-down has finished, the settlement guard the shut-down waits on), the
// learned passage ranker, the optimizing branch, the expansion loop and
// planning (prepare). It is a handle: copies reach the same application,
// which outlives every request; a default one reaches none (an empty
// Duties holds one).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/http.hpp"
#include "brindlecoast/net/semaphore.hpp"
#include "brindlecoast/service/host.hpp"
#include "brindlecoast/standalone/server/planning.hpp"

namespace brindlecoast::service::optimizer::learned_ranker {
class PassageRanker;
}

namespace brindlecoast::standalone::server {

class Application;
struct ExpandRequest;

// Planning (planning.cpp): the stages in order over one parsed model
// request, as Application::prepare describes it.
net::Task<Plan> plan_request(RequestContext context, core::Json body, std::string path, const net::Headers& headers,
                             const storage::TenantRecord& tenant, core::JsonObject* session_result,
                             std::optional<std::size_t> body_bytes, RequestFacts* facts,
                             std::optional<Prewritten> written);

class RequestContext {
 public:
  RequestContext() = default;
  explicit RequestContext(Application& app) noexcept : app_(&app) {}

  // Whether it reaches an application.
  explicit operator bool() const noexcept { return app_ != nullptr; }

  // The application's read-only context, and the parts of it the stages
  // read.
  const service::host::Context& host() const noexcept;
  const service::config::Settings& settings() const noexcept { return host().settings(); }
  const core::Clock& clock() const noexcept { return host().clock(); }
  storage::Store& store() const noexcept { return host().store(); }
  service::engine::Engine& engine() const noexcept { return host().engine(); }
  service::resilience::CircuitBreaker& circuit() const noexcept { return host().circuit(); }
  service::host::Stats& stats() const noexcept { return host().stats(); }
  net::Semaphore& permits() const noexcept { return host().permits(); }
  service::host::TenantSlots& tenant_slots() const noexcept { return host().tenant_slots(); }
  const service::host::Authorization& authorization() const noexcept { return host().authorization(); }
  net::Duration websocket_idle_limit() const noexcept { return host().websocket_idle_limit(); }

  // The lifecycle pieces a request needs.
  bool accepting() const noexcept { return host().accepting(); }
  net::HttpClient* upstream() const noexcept { return host().upstream(); }
  bool closed() const noexcept { return host().closed(); }
  service::host::Context::Settlement settlement() const noexcept { return host().settlement(); }

  // The learned passage ranker, or null when none is configured.
  const service::optimizer::learned_ranker::PassageRanker* passage_ranker() const noexcept;
  // Planning's optimizing branch; empty when this build has none.
  const OptimizingBranch& optimizing_branch() const noexcept;
  // Whether a server-side expansion loop is installed, and running it.
  bool has_expand_loop() const noexcept;
  net::Task<std::optional<net::Response>> expand_loop(ExpandRequest& call) const;
  // Plans one parsed model request (plan_request, planning.cpp).
  net::Task<Plan> prepare(core::Json body, std::string path, const net::Headers& headers,
                          const storage::TenantRecord& tenant, core::JsonObject* session_result = nullptr,
                          std::optional<std::size_t> body_bytes = std::nullopt, RequestFacts* facts = nullptr,
                          std::optional<Prewritten> written = std::nullopt) const {
    return plan_request(*this, std::move(body), std::move(path), headers, tenant, session_result, body_bytes, facts,
                        std::move(written));
  }

 private:
  Application* app_ = nullptr;
};

}  // namespace brindlecoast::standalone::server
