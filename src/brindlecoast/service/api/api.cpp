/*
 * Builds the service's route table once and registers it with the router in matching order. Rows
 * under "/pelmora/" get the request guard wrapped round their endpoint; the admin, billing,
 * metadata and dashboard rows are registered bare. One shared Host backs them all.
 */
#include "brindlecoast/service/api.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/service/api/endpoints.hpp"
#include "brindlecoast/service/api/guard.hpp"
#include "brindlecoast/service/api/public_routes.hpp"

namespace brindlecoast::service::api {

namespace {

struct Row {
  std::string path;
  std::vector<std::string> methods;
  std::string_view name;
  Endpoint endpoint;
};

// The fixed routes in matching order.
std::vector<Row> rows(const Host& host) {
  return {
      {"/admin/{path:path}", {"GET", "POST", "PUT", "DELETE"}, "admin", admin(host)},
      {"/pelmora/usage", {"GET"}, "usage", usage(host)},
      {"/pelmora/capabilities", {"GET"}, "capabilities", capabilities(host)},
      {"/pelmora/originals", {"POST"}, "originals", originals(host)},
      {"/pelmora/originals/{handle}", {"GET", "DELETE"}, "originals", originals(host)},
      {"/pelmora/expand", {"POST"}, "expand", expand(host)},
      {"/pelmora/feedback", {"POST"}, "feedback", feedback(host)},
      {"/pelmora/memory", {"GET", "POST"}, "memory", memory(host)},
      {"/pelmora/memory/{id}", {"DELETE"}, "memory", memory(host)},
      {"/pelmora/compress", {"POST"}, "optimize", optimize(host)},
      {"/billing/webhook", {"POST"}, "billing", billing(host)},
      {"/.well-known/oauth-protected-resource", {"GET"}, "metadata", metadata(host)},
      {"/.well-known/oauth-protected-resource/mcp", {"GET"}, "metadata", metadata(host)},
      {"/dashboard", {"GET"}, "dashboard", dashboard(host)},
      {"/dashboard/{asset}", {"GET"}, "dashboard", dashboard(host)},
  };
}

// This prefix alone decides who is guarded: "/pelmora/usage" is, "/billing/webhook" is not. A new
// row under it also needs an entry in the guard's scope table, or mount throws.
bool tenant_route(std::string_view path) { return path.starts_with("/pelmora/"); }

// Registered without the guard, so an unknown path answers 404 with no authorization and no
// request record.
Endpoint unknown_control() {
  return [](net::Request&) -> net::Task<net::Response> { co_return net::Response::error(404, "not_found"); };
}

}  // namespace

void mount(net::Router& router, Host given) {
  auto host = std::make_shared<const Host>(std::move(given));
  components_api::mount(router, components_api::Host{
                                     .context = host->context,
                                     .passage_ranker = host->passage_ranker});
  for (Row& row : rows(*host)) {
    Endpoint endpoint = tenant_route(row.path) ? guarded(*host, row.name, std::move(row.endpoint))
                                               : std::move(row.endpoint);
    // Endpoints and the guard may keep only a reference or pointer to the Host, so each handler
    // holds the shared pointer to keep it alive after mount returns.
    router.add(row.path, row.methods, [host, endpoint = std::move(endpoint)](net::Request& request) {
      return endpoint(request);
    });
  }
  // Added last because its pattern also covers the tenant paths above.
  router.add("/pelmora/{path:path}", {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}, unknown_control());
}

}  // namespace brindlecoast::service::api
