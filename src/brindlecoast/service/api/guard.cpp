/*
 * Wraps a tenant endpoint in authorization, admission and an in-flight permit, in that order. The
 * scope is looked up while the route table is built, so a missing entry stops mounting rather than
 * failing a request.
 */
#include "brindlecoast/service/api/guard.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "brindlecoast/net/semaphore.hpp"

namespace brindlecoast::service::api {

namespace {

struct Scope {
  std::string_view name;
  std::string_view scope;
};

// The memory and feedback endpoints authorize again with their own literal scope; if an entry here
// differed, callers would need both scopes.
constexpr std::array<Scope, 7> kScopes = {{{"usage", "usage"},
                                           {"capabilities", "usage"},
                                           {"feedback", "feedback"},
                                           {"memory", "memory"},
                                           {"optimize", "tools"},
                                           {"originals", "tools"},
                                           {"expand", "tools"}}};

}  // namespace

std::string_view scope_of(std::string_view name) {
  for (const Scope& row : kScopes) {
    if (row.name == name) return row.scope;
  }
  throw std::logic_error("no scope for the guarded endpoint " + std::string(name));
}

Endpoint guarded(const Host& host, std::string_view name, Endpoint endpoint) {
  const std::string scope(scope_of(name));
  // Only a pointer is kept, so the Host must outlive the returned endpoint.
  const Host* owner = &host;
  return [owner, scope, model = std::string(name),
          endpoint = std::move(endpoint)](net::Request& request) -> net::Task<net::Response> {
    components_api::Caller caller = co_await owner->context->authorization().authorize(request.headers, scope);
    const host::Context& context = *owner->context;
    co_return co_await components_api::admitted(
        context, caller.tenant, model, [&](const std::string&) -> net::Task<net::Response> {
          // Acquired inside the admitted call, so a waiting request is already admitted. The
          // permit is held until the endpoint finishes and is released even if it throws.
          std::optional<net::Semaphore::Permit> permit = co_await context.permits().acquire(net::Duration::max());
          co_return co_await endpoint(request);
        });
  };
}

}  // namespace brindlecoast::service::api
