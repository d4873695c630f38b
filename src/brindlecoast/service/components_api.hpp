#pragma once
// The component action endpoint, POST "/pelmora/v1/{action}": a tenant's
// operations on its control-plane records (projects, resources, memory,
// deletion, export and import), its pilots, its managed OAuth enrolment,
// document ingestion, the evidence views and a dry run of the optimizer,
// behind one guard chain.
//
// One call: durable state must be on (else 503 "durable_state_disabled",
// before anything is read); the caller is authorized for the action's scope;
// only then is the body read (at most 6,000,000 bytes, a JSON object without
// the members "tenant", "owner" or "actor": tenant and actor come from
// authentication alone); the call is admitted as a request record of the
// tenant ("service", "component:<action>"), runs inside the service-wide
// in-flight permits and is settled on every way out, shielded from
// cancellation: 200 once its response is built, 500 otherwise. A result that
// cannot be written as JSON is an invalid request and settles 500, and a call
// whose client leaves while admission runs is still settled once admission
// is done, so no record stays pending. Input faults inside an action (a
// missing or unexpected member, a wrong type, an unacceptable value, a text
// with no encoding) answer 400 "invalid_component_request"; refusals pass
// unchanged.
//
// The body reader (payload) and the admit-and-settle guard are shared with
// the service's other admitted routes.

#include <cstddef>
#include <functional>
#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/http.hpp"
#include "brindlecoast/net/router.hpp"
#include "brindlecoast/net/task.hpp"
#include "brindlecoast/service/host.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::optimizer::evidence_views {
class Ranker;
}

namespace brindlecoast::service::components_api {

inline constexpr std::size_t kDefaultBodyLimit = 1'048'576;
inline constexpr std::size_t kComponentBodyLimit = 6'000'000;
// The longest action name whose record model ("component:" + name) fits the
// request table's model column.
inline constexpr std::size_t kMaxActionName = 190;

// Who a call comes from: its tenant's record and, for an access token, the
// actor the token names (empty otherwise).
using Caller = host::Caller;

// What the endpoint needs of the application it runs in.
struct Host {
  // The application's context; its authorization service decides the
  // caller of every call.
  const host::Context* context = nullptr;
  // The application's learned passage ranker, or null when no passage
  // model is configured; shared by concurrent calls without a lock.
  const optimizer::evidence_views::Ranker* passage_ranker = nullptr;
};

// The request body as a JSON object, read chunk by chunk: Denied
// ("request_too_large", 413) as soon as more than `limit` bytes arrived,
// without reading on; Denied ("invalid_json", 400) for a body that is not
// JSON in UTF-8, UTF-16 or UTF-32 (a byte-order mark or the zero bytes of
// its first characters tell which), is nested too deeply, or is no object.
// The last of repeated member names wins; NaN, Infinity and -Infinity read
// as numbers.
net::Task<core::JsonObject> payload(net::Request& request, std::size_t limit = kDefaultBodyLimit);

// The request body's raw bytes, read chunk by chunk: Denied
// ("request_too_large", 413) as soon as more than `limit` bytes arrived,
// without reading on. The reader of payload.
net::Task<std::string> body_bytes(net::Request& request, std::size_t limit = kDefaultBodyLimit);

// Admits a new request of `tenant` with `model` (provider "service", no
// tokens, no cost) on a worker thread, against the tenant's record as the
// caller's check read it for this request, then runs `body` with the
// request's identifier (made on that worker) and settles the record with the
// status of the response `body` returns, or 500 when it fails or the call is
// cancelled; the settlement is shielded from cancellation and counted in
// the context's settlements. A call cancelled while admission runs waits for it
// and, once admitted, is settled 500 too. Admission's refusals propagate,
// with no record made. `prepare`, when given, runs on the admission's worker
// before the admission (work of the caller's that `body` needs and that need
// not be done on the loop); what it throws fails the call as a refusal
// would. Once `body` has returned, `tenant` is moved out and released on the
// settlement's worker: the caller reads it no more.
net::Task<net::Response> admitted(const host::Context& context, storage::TenantRecord& tenant, std::string model,
                                  std::function<net::Task<net::Response>(const std::string& id)> body,
                                  std::function<void()> prepare = {});

// The endpoint's one route, POST "/pelmora/v1/{action}", added to `router`;
// it must come before the service API's "/pelmora/" catch-all.
void mount(net::Router& router, Host host);

}  // namespace brindlecoast::service::components_api
