#pragma once
// The SCIM 2.0 endpoint of a tenant's identity provider: "/scim/v2/{kind}"
// and "/scim/v2/{kind}/{identifier}", every method, one handler.
//
// One request: the headers copied, a "Bearer mg_" authorization taken as
// the tenant key unless "x-pelmora-key" is sent; the caller authorized for
// "manage" (an access token also from "authorization"); only then the gate:
// durable state on, a sign-in issuer configured and the tenant's policy
// requiring provisioned identities, else "scim_not_configured" (503). Then
// the discovery documents (GET), the Users resource (GET, POST on the
// collection; GET, PUT, PATCH, DELETE on a user), and for everything else
// the SCIM error "not_found" (404): no method and no path under "/scim/v2"
// ever reaches the provider route, which would forward the caller's
// credentials. HEAD answers as GET without a body.
//
// Answers are compact JSON under "application/scim+json" with "cache-control"
// no-store; a user resource also carries "etag" (its version) and
// "location". Refusals are SCIM error documents {"schemas", "status",
// "detail": the code, "scimType" for the six SCIM error types}; a malformed
// value (a paging number, a filter string) is 400 "invalid_request". Reads
// and writes run on worker threads; a PATCH reads the user, applies its
// operations and writes at the version it read, so a change in between
// fails with "version_conflict" (412).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/http.hpp"
#include "brindlecoast/net/router.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/host.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::scim_api {

// Request bodies are read up to this many bytes.
inline constexpr std::size_t kBodyLimit = 65'536;
// The most operations one PATCH may carry.
inline constexpr std::size_t kMaxOperations = 32;

// What the endpoint needs of the application it runs in.
struct Host {
  // The application's context; its authorization service decides the
  // caller, an access token also taken from a bearer "authorization".
  const host::Context* context = nullptr;
};

// The JSON answer of `value` with the SCIM headers.
net::Response reply(const core::Json& value, int status = 200);

// `text` read as Python's int() reads a text: white space at both ends
// ignored, an optional sign, decimal digits of any script with single
// underscores between them; any size. Nothing for any other text.
std::optional<core::Json> read_integer(std::string_view text);

// The routes, after the service API's and before the provider route.
void mount(net::Router& router, Host host);

}  // namespace brindlecoast::service::scim_api
