#pragma once
// The catch-all provider route: one model request from its arrival to the
// hand-over of the streamed reply, as one declared list of stages. What a
// request owes and who settles it (Duties, the request state, the streamed
// reply, the settlements) is reply.hpp's.
//
// The route, its Duties, the expansion loop and the WebSocket relay's
// message stages reach the application only through the request context
// (request_context.hpp) they are given.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/client.hpp"
#include "brindlecoast/net/http.hpp"
#include "brindlecoast/net/semaphore.hpp"
#include "brindlecoast/service/dialect.hpp"
#include "brindlecoast/service/host.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/usage.hpp"
#include "brindlecoast/standalone/server/planning.hpp"
#include "brindlecoast/standalone/server/reply.hpp"
#include "brindlecoast/standalone/server/request_context.hpp"

namespace brindlecoast::standalone::server {

class Application;
namespace storage = service::storage;

// The arguments of the server-side expansion loop, in the order the route
// passes them.
struct ExpandRequest {
  net::Request& request;
  const std::string& uri;
  const net::Headers& headers;
  const core::Json& body;
  // The shape of the expansion tool the body carries.
  service::dialect::Provider protocol;
  const std::string& model;
  const std::optional<core::Json>& prices;
  const std::string& scope;
  const storage::TenantRecord& tenant;
  const std::string& identifier;
  const core::JsonArray& changes;
  double elapsed = 0;
  const std::optional<std::string>& response_cache_key;
  std::int64_t max_rounds = 1;
  std::optional<std::string> anchor;
  // Written by the loop: the status of the reply it read last, which a
  // request cut short while the loop ran is finished with.
  int status = 502;
};

// Serves the request itself (a complete reply that carries
// x-pelmora-request-id and x-pelmora-expand-rounds, the row settled) or
// declines with nothing, leaving the row pending for the route.
using ExpandLoop = std::function<net::Task<std::optional<net::Response>>(ExpandRequest& call)>;

// The loop itself (expand_loop.cpp): rounds of at most `max_rounds`
// expansions, each round one upstream attempt recorded as such; a reply that
// would hand the client the proxy's own expansion calls, or that cannot be
// handed on as received, declines instead.
net::Task<std::optional<net::Response>> run_expand_loop(RequestContext context, ExpandRequest& call);

// ---- The stages a model request passes -----------------------------------------------
//
// The provider route runs one declared list of stages over each request:
// authorize, intake, plan, admit, cache, forward, hand over. A model request
// that arrives as a message of a session (the WebSocket relay's
// "response.create") runs the same list, by the same runner, through the
// admission; the session then sends it on its own upstream connection. The
// session's handshake runs the authorization and the intake, which takes
// the slot the session holds. What differs between them is said by these
// options, not by a second copy of the stages.

// Where a request comes from, as the intake and planning take it.
enum class Intake {
  // A request of its own. The intake takes its tenant's share of the
  // requests in flight and an in-flight slot of its own (counting it in
  // "requests"), and reads its body; planning parses the body, plans it with
  // the route's session facts and request facts, and writes the bytes to
  // send with the response-cache key. A body that cannot be parsed or
  // planned passes through as received in local mode and is refused hosted.
  request,
  // A message of a session that holds the in-flight slot for as long as it
  // lasts and counts the request when it sends it. The decoded message is
  // planned as it is, without session facts or request facts, and sent as
  // planning wrote it; every failure of planning leaves as it is.
  message,
  // The opening of a session, before it is accepted. The hosted service
  // opens one on the Responses API's path alone (else 404
  // "endpoint_not_enabled"); then it waits at most 0.1 s for an in-flight
  // slot (else 429 "proxy_overloaded"), which the session holds for as long
  // as it lasts. Nothing else is taken or counted, and no body is read.
  session,
};

struct StageOptions {
  // Before the caller is known, a root probe is answered at once and a
  // draining application refuses with 503 "service_draining".
  bool front_door = true;
  // The caller's tenant is pre-checked (request rate, concurrency) in the
  // same worker call that reads it.
  bool pre_check = true;
  Intake intake = Intake::request;
  // Transport errors of the stages from the intake on become the route's
  // own replies (408, 502, 504); otherwise they leave as they are.
  bool transport_replies = true;
  // The admission reserves the token estimate for every attempt the request
  // may make (max_retries + 1, and the expansion loop's rounds); a request
  // that is sent once reserves it once.
  bool retries = true;
};

// The provider route's own requests.
inline constexpr StageOptions ROUTE_STAGES{};

// A model request that came as a message and was admitted: what its session
// keeps of it until the request is settled.
struct AdmittedMessage {
  // The caller's tenant, as authorized for this message.
  storage::TenantRecord tenant;
  // The request row's identifier (a fresh version-4 UUID).
  std::string identifier;
  service::dialect::Provider provider = service::dialect::Provider::openai;
  std::string model;
  core::JsonArray changes;
  double elapsed = 0;
  std::optional<core::Json> prices;
  // The planned body's text, to send as it is.
  std::string text;
};

// A session's opening as the provider route's stages leave it.
struct OpenedSession {
  // The caller's tenant, as authorized at the handshake.
  storage::TenantRecord tenant;
  // The in-flight slot the session holds until its clean-up.
  net::Semaphore::Permit slot;
};

// Runs the provider route's stages through the intake for the session
// `handshake` opens, under `options` (whose intake is Intake::session): the
// caller's tenant and the session's slot, or the refusal of either.
net::Task<OpenedSession> open_session(RequestContext context, net::Request& handshake, const StageOptions& options);

// Runs the provider route's stages from the authorization through the
// admission over `body`, a decoded model request that arrived as a message
// on the session `handshake` opened (its path and headers are the
// request's), under `options` (whose intake is Intake::message). Nothing
// when `ended` became true while the request was planned: then nothing was
// admitted. Refusals and failures leave as they are; nothing is held after
// the call but the admitted row, which the session settles.
net::Task<std::optional<AdmittedMessage>> admit_message(RequestContext context, net::Request& handshake, core::Json body,
                                                        const StageOptions& options, const bool& ended);

}  // namespace brindlecoast::standalone::server
