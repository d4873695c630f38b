// The tenant's memory (GET and POST "/pelmora/memory", DELETE
// "/pelmora/memory/{id}") and its verdicts on optimized requests (POST
// "/pelmora/feedback").
//
// The tenant store makes every check of a note and of a verdict (text and
// lifetime, the key, the policy flag, the item limit, the request's state,
// one verdict per request); what is left here is the form of the request.
// Each endpoint authorizes once more with its own scope, after the guard.
#include <string>
#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/service/api/endpoints.hpp"
#include "brindlecoast/service/api/query.hpp"
#include "brindlecoast/service/components_api.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::api {

using core::Json;
using core::JsonObject;
using net::Request;
using net::Response;
using net::Task;

namespace {

constexpr std::int64_t kDefaultMemoryTtl = 2'592'000;

const Json& member(const JsonObject& body, std::string_view name) {
  const Json* value = body.find(name);
  if (value == nullptr) throw core::MissingKey(std::string(name));
  return *value;
}

}  // namespace

Endpoint memory(const Host& host) {
  return [host](Request& request) -> Task<Response> {
    const components_api::Caller caller = co_await host.context->authorization().authorize(request.headers, "memory");
    storage::Store& store = host.context->store();
    const std::string& tenant = caller.tenant.id;
    if (request.method == "DELETE") {
      const std::string id = request.params["id"];
      // An id the database cannot hold names no note.
      bool deleted = false;
      if (storable(id)) deleted = co_await net::run_blocking([&] { return store.memory_delete(tenant, id); });
      co_return Response::json(200, Json::object({{"deleted", deleted}}));
    }
    if (request.method == "POST") {
      const JsonObject body = co_await components_api::payload(request);
      const Json& text = member(body, "text");
      // Passed as given: the store tells an integer from anything else.
      const Json* given = body.find("ttl");
      const Json ttl = given != nullptr ? *given : Json(kDefaultMemoryTtl);
      JsonObject saved = co_await net::run_blocking([&] { return store.memory_save(tenant, text, ttl); });
      co_return Response::json(201, Json(std::move(saved)));
    }
    const std::string query = query_value(request.query, "q").value_or("");
    std::vector<JsonObject> found = co_await net::run_blocking([&] { return store.memory_search(tenant, query); });
    core::JsonArray memories;
    memories.reserve(found.size());
    for (JsonObject& entry : found) memories.emplace_back(std::move(entry));
    co_return Response::json(200, Json::object({{"memories", Json(std::move(memories))}}));
  };
}

Endpoint feedback(const Host& host) {
  return [host](Request& request) -> Task<Response> {
    const components_api::Caller caller = co_await host.context->authorization().authorize(request.headers, "feedback");
    const JsonObject body = co_await components_api::payload(request);
    const Json& id = member(body, "request_id");
    const Json& accepted = member(body, "accepted");
    if (!accepted.is_bool()) throw core::InvalidValue("accepted must be boolean");
    if (!id.is_string()) throw core::InvalidValue("request_id must be a string");
    // An id the database cannot hold names no request.
    if (!storable(id.as_string())) throw storage::Denied(core::Refusals::request_not_found);
    storage::Store& store = host.context->store();
    co_await net::run_blocking([&] { store.feedback(caller.tenant.id, id.as_string(), accepted); });
    co_return Response::json(200, Json::object({{"recorded", true}}));
  };
}

}  // namespace brindlecoast::service::api
