/*
 * Turns HTTP requests under "/scim/v2" into calls on the SCIM object and its results into answers.
 * mount sends both routes to endpoint, which authorizes the caller, splits the path and passes a
 * Call by reference to answer, and from there to users when the kind is "Users". Storage work goes
 * through blocking, which is awaited on the spot. Refusals are thrown from any depth as
 * storage::Denied and become error documents in one place, at the end of endpoint.
 */
#include "brindlecoast/service/scim_api.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "brindlecoast/core/ascii.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/refusals.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/api/query.hpp"
#include "brindlecoast/service/components_api.hpp"
#include "brindlecoast/service/scim.hpp"
#include "brindlecoast/service/storage/denied.hpp"
#include "brindlecoast/service/scim/refusals.hpp"
#include "brindlecoast/service/scim_api/refusals.hpp"

namespace brindlecoast::service::scim_api {

using core::Json;
using core::JsonObject;
using net::Request;
using net::Response;
using net::Task;

Response reply(const Json& value, int status) {
  Response response;
  response.status = status;
  response.headers.add("cache-control", "no-store");
  if (value.is_object()) {
    // Only a value with both a text meta.version and a text id gets the two resource headers.
    // Lists, errors and the discovery documents have no meta and go out without them.
    const Json* meta = value.find("meta");
    const Json* version = meta != nullptr && meta->is_object() ? meta->find("version") : nullptr;
    const Json* id = value.find("id");
    if (version != nullptr && version->is_string() && id != nullptr && id->is_string()) {
      response.headers.add("etag", version->as_string());
      response.headers.add("location", "/scim/v2/Users/" + id->as_string());
    }
  }
  response.headers.add("content-type", "application/scim+json");
  response.body = core::dumps(value);
  return response;
}

std::optional<Json> read_integer(std::string_view text) {
  // The loop below decodes one character at a time with next, so malformed text is turned away
  // first.
  if (!core::text::is_valid(text)) return std::nullopt;
  const std::string_view s = core::pychars::strip(text);
  std::size_t pos = 0;
  bool negative = false;
  // The index moves past either sign, but only a minus sets the flag.
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  std::string digits;
  bool after_digit = false;
  while (pos < s.size()) {
    if (s[pos] == '_') {
      // Only between two digits.
      if (!after_digit) return std::nullopt;
      after_digit = false;
      ++pos;
      continue;
    }
    const int value = core::pychars::decimal_value(core::text::next(s, pos));
    if (value < 0) return std::nullopt;
    // Leading zeros are dropped because JSON numbers may not have them: "007" becomes "7". Digits
    // of other scripts are stored as ASCII digits.
    if (!(digits.empty() && value == 0)) digits += static_cast<char>('0' + value);
    after_digit = true;
  }
  if (!after_digit) return std::nullopt;
  // Reached by "0", "000" and "-0", whose zeros were all dropped above.
  if (digits.empty()) return Json(0);
  // Parsed from text and not summed up in the loop, so a long number cannot overflow here.
  return core::loads((negative ? "-" : "") + digits);
}

namespace {

// The SCIM error document of a refusal.
Response refused(std::string_view code, int status) {
  static constexpr std::string_view kTypes[] = {"invalidFilter", "invalidValue", "invalidSyntax",
                                                "invalidPath",   "mutability",   "uniqueness"};
  JsonObject error;
  error.set("schemas", Json::array({std::string(scim::ERROR)}));
  error.set("status", Json(std::to_string(status)));
  error.set("detail", Json(std::string(code)));
  // Other codes, such as "version_conflict" or "not_found", appear in "detail" alone.
  if (std::find(std::begin(kTypes), std::end(kTypes), code) != std::end(kTypes)) {
    error.set("scimType", Json(std::string(code)));
  }
  return reply(Json(std::move(error)), status);
}

[[noreturn]] void deny(const core::RefusalCode& code) { throw storage::Denied(code); }

Json discovery_list(Json document) {
  return Json::object({{"schemas", Json::array({std::string(scim::LIST)})},
                       {"totalResults", 1},
                       {"startIndex", 1},
                       {"itemsPerPage", 1},
                       {"Resources", Json::array({std::move(document)})}});
}

// externalId and id are missing on purpose of the rules in write: the first may not change and the
// second comes from the path. Names are matched with their case.
constexpr std::string_view kPatchable[] = {"active", "userName", "displayName", "roles"};

bool patchable(std::string_view name) {
  return std::find(std::begin(kPatchable), std::end(kPatchable), name) != std::end(kPatchable);
}

// Applies the operations of a checked PATCH body to `resource`.
void apply(Json& resource, const core::JsonArray& operations) {
  // Operations run in order on a copy in memory, so a later one overrides an earlier one. A
  // refusal halfway leaves the stored user as it was, because the write comes after this function.
  JsonObject& target = resource.as_object();
  for (const Json& operation : operations) {
    if (!operation.is_object()) deny(refusals::invalidPath);
    const Json* op = operation.find("op");
    // A missing "op" becomes an empty verb and one that is not text becomes "?"; both fail the
    // check below.
    const std::string_view verb = op == nullptr ? "" : op->is_string() ? std::string_view(op->as_string()) : "?";
    // Case is ignored, so "Replace" is accepted. Both verbs set the whole member: an "add" on
    // "roles" puts the given list in place of the old one. Any other verb, "remove" included, is
    // refused.
    if (!core::ascii::iequals(verb, "add") && !core::ascii::iequals(verb, "replace")) {
      deny(refusals::invalidPath);
    }
    const Json* path = operation.find("path");
    const Json* found = operation.find("value");
    // A missing value becomes null, which write later refuses for each of the patchable members.
    const Json value = found != nullptr ? *found : Json();
    if (path == nullptr || path->is_null()) {
      if (!value.is_object()) deny(refusals::invalidPath);
      // Without a path the value holds the members to set, and all their names are checked before
      // the first one is applied.
      for (const auto& [name, member] : value.as_object()) {
        if (!patchable(name)) deny(refusals::invalidPath);
      }
      for (const auto& [name, member] : value.as_object()) target.set(name, member);
    } else if (path->is_string() && patchable(path->as_string())) {
      target.set(path->as_string(), value);
    } else {
      deny(refusals::invalidPath);
    }
  }
}

// Holds references to the host and the request, so it must not outlive them. endpoint keeps it as
// a local while it awaits answer.
struct Call {
  const Host& host;
  Request& request;
  std::string tenant;
  std::string issuer;
  std::string kind;
  std::optional<std::string> identifier;
  std::string method;
};

template <typename Body>
auto blocking(Body&& body) {
  // The bodies passed in capture locals by reference. Callers must await the result at once, so
  // that their frame stays alive while the body runs.
  return net::run_blocking(std::forward<Body>(body));
}

Task<Response> users(Call& call) {
  scim::SCIM& scim = scim::of(call.host.context->store());
  const std::string& tenant = call.tenant;
  const std::string& issuer = call.issuer;
  const std::optional<std::string>& identifier = call.identifier;
  const std::string& method = call.method;
  if (method == "GET") {
    if (identifier) co_return reply(co_await blocking([&] { return scim.get(tenant, *identifier); }));
    const std::string query = call.request.query;
    // A missing filter becomes the empty string, which list takes as no filter.
    const std::string filter = api::query_value(query, "filter").value_or("");
    // Only the form is checked here; list checks the range. "startIndex=abc" is therefore answered
    // "invalid_request", while "startIndex=0" gets "invalid_pagination".
    Json start(1);
    Json count(100);
    if (std::optional<std::string> text = api::query_value(query, "startIndex")) {
      std::optional<Json> read = read_integer(*text);
      if (!read) throw core::InvalidValue("startIndex is not an integer");
      start = std::move(*read);
    }
    if (std::optional<std::string> text = api::query_value(query, "count")) {
      std::optional<Json> read = read_integer(*text);
      if (!read) throw core::InvalidValue("count is not an integer");
      count = std::move(*read);
    }
    co_return reply(co_await blocking([&] { return scim.list(tenant, issuer, filter, start, count); }));
  }
  // Settles which methods need an identifier before the body is read. The code below relies on it
  // when it dereferences identifier for PATCH and when it asks write for a delete.
  const bool served = (method == "POST" && !identifier) ||
                      ((method == "PUT" || method == "PATCH" || method == "DELETE") && identifier);
  if (!served) deny(core::Refusals::not_found);
  std::optional<std::string> expected;
  if (std::optional<std::string_view> match = call.request.headers.find("if-match")) expected = std::string(*match);
  if (method == "DELETE") {
    // The empty object is there because write refuses data that is not an object; a body sent with
    // a DELETE is not read.
    co_await blocking([&] { scim.write(tenant, issuer, Json::object(), identifier, expected, true); });
    Response done;
    done.status = 204;
    co_return done;
  }
  Json body(co_await components_api::payload(call.request, kBodyLimit));
  if (method == "PATCH") {
    const Json* schemas = body.find("schemas");
    const Json* operations = body.find("Operations");
    const bool schema_ok = schemas != nullptr && schemas->is_array() && schemas->size() == 1 &&
                           schemas->at(0) == Json(std::string(scim::PATCH));
    const bool operations_ok = operations != nullptr && operations->is_array() && operations->size() >= 1 &&
                               operations->size() <= kMaxOperations;
    // The shape is checked before the user is read, so a malformed PATCH is refused without
    // touching storage.
    if (!schema_ok || !operations_ok) deny(refusals::invalidSyntax);
    Json resource = co_await blocking([&] { return scim.get(tenant, *identifier); });
    const std::string version = resource.at("meta").at("version").as_string();
    // Refuses a stale if-match early, before the operations are applied.
    if (expected && *expected != version) deny(brindlecoast::service::scim::refusals::version_conflict);
    apply(resource, operations->as_array());
    // Set even when the client sent no if-match. If the read saw W/"3" and another request stores
    // revision 4 before the write, write finds W/"4" and refuses, so that change is not
    // overwritten.
    expected = version;
    // Has to come after apply, because operations points into the old body. The resource still
    // carries its schemas, id and meta, which write accepts.
    body = std::move(resource);
  }
  const std::optional<Json> written =
      co_await blocking([&] { return scim.write(tenant, issuer, body, identifier, expected); });
  // write returns nothing only for a delete, which has already been answered above, so there is a
  // value here.
  co_return reply(*written, method == "POST" ? 201 : 200);
}

Task<Response> answer(Call& call) {
  const std::string& kind = call.kind;
  const bool get = call.method == "GET";
  if (kind == "ServiceProviderConfig" && get) co_return reply(scim::service_provider_config());
  if (get && (kind == "ResourceTypes" || kind == "Schemas")) {
    Json document = kind == "ResourceTypes" ? scim::resource_type() : scim::user_schema();
    if (!call.identifier) co_return reply(discovery_list(std::move(document)));
    // The one document of each kind is found by its own id, such as "User" for the resource type.
    if (*call.identifier != document.at("id").as_string()) deny(core::Refusals::not_found);
    co_return reply(document);
  }
  // Discovery kinds asked for with another method than GET or HEAD also end here as not found.
  if (kind != "Users") deny(core::Refusals::not_found);
  co_return co_await users(call);
}

Task<Response> endpoint(const Host& host, Request& request) {
  try {
    // Copied so that the key can be added for authorization while the request keeps the headers it
    // came with.
    net::Headers headers = request.headers;
    const std::string authorization = headers.get("authorization");
    if (authorization.starts_with("Bearer mg_") && !headers.contains("x-pelmora-key")) {
      // Skips the seven characters of "Bearer ", so "Bearer mg_abc" gives the key "mg_abc".
      headers.add("x-pelmora-key", authorization.substr(7));
    }
    // An access token may come as a bearer "authorization" too.
    const storage::TenantRecord tenant = (co_await host.context->authorization().authorize(headers, "manage", true)).tenant;
    const config::Settings& settings = host.context->settings();
    const bool provisioning = storage::policy_of(tenant)->fields().idp_provisioning_required.on;
    if (!settings.durable_state_enabled || settings.oidc_issuer.text.empty() || !provisioning) {
      deny(refusals::scim_not_configured);
    }
    // "/scim/v2/{kind}" or "/scim/v2/{kind}/{identifier}"; any other path
    // under the prefix names no kind.
    Call call{host, request, tenant.id, settings.oidc_issuer.text, {}, std::nullopt, request.method};
    // Only the copy in call changes. request.method still says HEAD, which is how the body is
    // later dropped.
    if (call.method == "HEAD") call.method = "GET";
    const std::string rest = request.params["rest"];
    const std::size_t slash = rest.find('/');
    // "Users/42" splits into "Users" and "42"; "Users" alone has no slash and leaves the
    // identifier unset. "Users/" gives an empty identifier and "Users/4/2" one with a slash, and
    // both are refused below.
    call.kind = rest.substr(0, slash);
    if (slash != std::string::npos) call.identifier = rest.substr(slash + 1);
    const bool shaped = !call.kind.empty() && (!call.identifier || (!call.identifier->empty() &&
                                                                     call.identifier->find('/') == std::string::npos));
    if (!shaped) deny(core::Refusals::not_found);
    Response response = co_await answer(call);
    if (request.method == "HEAD") response.body.clear();
    co_return response;
  } catch (const storage::Denied& refusal) {
    // Covers refusals thrown here, in the functions awaited above and in the storage work they
    // wait for.
    Response response = refused(refusal.code(), refusal.status());
    if (request.method == "HEAD") response.body.clear();
    co_return response;
  } catch (const core::Rejected&) {
  } catch (const core::MissingKey&) {
  }
  // Both empty handlers above fall through to this one answer. Exceptions of other types are not
  // caught here and pass to the caller.
  Response response = refused("invalid_request", 400);
  if (request.method == "HEAD") response.body.clear();
  co_return response;
}

}  // namespace

void mount(net::Router& router, Host host) {
  // Each route holds its own copy of the handler and with it this pointer, so the Host that
  // endpoint refers to lives on after mount returns.
  auto shared = std::make_shared<const Host>(std::move(host));
  const std::vector<std::string> every = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  auto handler = [shared](Request& request) -> Task<Response> { co_return co_await endpoint(*shared, request); };
  router.add("/scim/v2", every, handler);
  router.add("/scim/v2/{rest:path}", every, handler);
}

}  // namespace brindlecoast::service::scim_api
