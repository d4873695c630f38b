// The operator's routes, "/admin/{path:path}": tenants, keys, policies,
// reconciliation, request records, the audit trail and the retention purge.
// The operator key is checked before anything else, so a caller without it
// learns nothing about which paths exist. Every store call runs on a worker
// thread; none of these calls is admitted or counted against a tenant.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/text.hpp"
#include "brindlecoast/service/api/billing_rows.hpp"
#include "brindlecoast/service/api/endpoints.hpp"
#include "brindlecoast/service/api/query.hpp"
#include "brindlecoast/service/components_api.hpp"
#include "brindlecoast/service/storage/schema.hpp"
#include "brindlecoast/service/storage/store.hpp"

namespace brindlecoast::service::api {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;
using net::Request;
using net::Response;
using net::Task;

constexpr std::size_t kSubscriptionCharacters = 50;
constexpr std::int64_t kRecordLimit = 1000;

// The path after "/admin/" without its outer slashes, split at every "/";
// empty segments stay, so "tenants//keys" is three segments.
std::vector<std::string> segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t slash = path.find('/');
    parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

// A member that is absent or null reads as nothing.
const Json* given(const JsonObject& body, std::string_view name) {
  const Json* value = body.find(name);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

// A path segment used as a key of stored rows.
const std::string& segment_key(const std::string& segment, const char* message) {
  if (!storable(segment)) throw core::InvalidValue(message);
  return segment;
}

// The text members the store passes on to its columns unchecked.
void check_text(const Json* value, const char* message) {
  if (value != nullptr && value->is_string() && !storable(value->as_string())) throw core::InvalidValue(message);
}

Json records_json(std::vector<JsonObject> records) {
  JsonArray out;
  out.reserve(records.size());
  for (JsonObject& record : records) out.emplace_back(std::move(record));
  return Json(std::move(out));
}

// The newest audit rows of every tenant, as stored: `details` stays the JSON
// text it was written as.
std::vector<JsonObject> audit_rows(storage::Store& store) {
  return store.tx([](sql::Connection& c) {
    const sql::Result rows = c.execute(
        "SELECT id, tenant, action, details, created FROM " + std::string(storage::AUDIT) +
            " ORDER BY created DESC LIMIT :limit",
        {{"limit", kRecordLimit}});
    std::vector<JsonObject> entries;
    entries.reserve(rows.rows.size());
    for (const sql::Row& row : rows.rows) {
      const sql::Value& tenant = row["tenant"];
      entries.push_back(JsonObject{{"id", row["id"].as_text()},
                                   {"tenant", tenant.is_null() ? Json() : Json(tenant.as_text())},
                                   {"action", row["action"].as_text()},
                                   {"details", row["details"].as_text()},
                                   {"created", row["created"].as_double()}});
    }
    return entries;
  });
}

// Rows 2: a new tenant from {"id", "policy", "subscription"}.
Task<Response> create_tenant(storage::Store& store, Request& request) {
  JsonObject body = co_await components_api::payload(request);
  const Json& id = body.at("id");
  if (!id.is_string()) throw core::InvalidValue("Invalid tenant id");
  const Json* policy = body.find("policy");
  std::string subscription = "incomplete";
  if (const Json* state = body.find("subscription")) {
    if (!state->is_string() || !storable(state->as_string()) ||
        core::text::length(state->as_string()) > kSubscriptionCharacters) {
      throw core::InvalidValue("Invalid subscription");
    }
    subscription = state->as_string();
  }
  const Json settings = policy != nullptr ? *policy : Json();
  JsonObject created = co_await net::run_blocking(
      [&] { return store.create_tenant(id.as_string(), settings, subscription); });
  co_return Response::json(201, Json(std::move(created)));
}

// Rows 4 to 7 and 9: T's keys, key revocation, policy, reconciliation and
// request records. Nothing when no row takes the segments and method.
Task<std::optional<Response>> tenant_row(storage::Store& store, Request& request, const std::string& method,
                                         const std::vector<std::string>& parts) {
  const std::string& what = parts[2];
  if (parts.size() == 3 && what == "keys" && method == "POST") {
    JsonObject body = co_await components_api::payload(request);
    const std::string& tenant = segment_key(parts[1], "Invalid tenant id");
    const Json* label = body.find("label");
    check_text(label, "Invalid label");
    const Json label_value = label != nullptr ? *label : Json("client");
    const Json scopes = body.contains("scopes") ? body.at("scopes") : Json();
    storage::IssuedKey issued =
        co_await net::run_blocking([&] { return store.create_key(tenant, label_value, scopes); });
    co_return Response::json(201, Json(issued.to_json()));
  }
  if (parts.size() == 4 && what == "keys" && method == "DELETE") {
    const std::string& tenant = segment_key(parts[1], "Invalid tenant id");
    const std::string& digest = segment_key(parts[3], "Invalid key digest");
    const bool revoked = co_await net::run_blocking([&] { return store.revoke_key(tenant, digest); });
    co_return Response::json(200, Json::object({{"revoked", revoked}}));
  }
  if (parts.size() == 3 && what == "policy" && method == "PUT") {
    JsonObject body = co_await components_api::payload(request);
    const std::string& tenant = segment_key(parts[1], "Invalid tenant id");
    const Json policy = body.at("policy");
    // Only a JSON boolean sets the flag: a text such as "false" is not
    // read for its truth, since it would enable the tenant.
    std::optional<bool> enabled;
    if (const Json* flag = given(body, "enabled")) {
      if (!flag->is_bool()) throw core::InvalidValue("Invalid enabled flag");
      enabled = flag->as_bool();
    }
    JsonObject stored = co_await net::run_blocking([&] { return store.update_policy(tenant, policy, enabled); });
    co_return Response::json(200, Json(std::move(stored)));
  }
  if (parts.size() == 3 && what == "reconcile" && method == "POST") {
    JsonObject body = co_await components_api::payload(request);
    const std::string& tenant = segment_key(parts[1], "Invalid tenant id");
    const Json& id = body.at("request_id");
    const Json usage = body.at("usage");
    const Json amount = body.at("cost_microusd");
    const Json reference = body.at("reference");
    if (!id.is_string() || !storable(id.as_string())) throw core::InvalidValue("Invalid request id");
    const std::string request_id = id.as_string();
    co_await net::run_blocking([&] { store.reconcile(tenant, request_id, usage, amount, reference); });
    co_return Response::json(200, Json::object({{"reconciled", true}}));
  }
  if (parts.size() == 3 && what == "usage" && method == "GET") {
    // No tenant can be named by a text the database cannot hold.
    if (!storable(parts[1])) co_return Response::json(200, Json::array());
    const std::string& tenant = parts[1];
    std::vector<JsonObject> records =
        co_await net::run_blocking([&] { return store.requests(tenant, Json(kRecordLimit)); });
    co_return Response::json(200, records_json(std::move(records)));
  }
  co_return std::nullopt;
}

}  // namespace

Endpoint admin(const Host& host) {
  return [host](Request& request) -> Task<Response> {
    host.context->authorization().admin(request.headers);
    storage::Store& store = host.context->store();
    // HEAD is answered as GET is; the server drops the body.
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    const auto found = request.params.find("path");
    const std::vector<std::string> parts = segments(found != request.params.end() ? found->second : "");
    if (parts.size() == 1 && parts[0] == "tenants") {
      if (method != "GET") co_return co_await create_tenant(store, request);
      std::vector<JsonObject> tenants = co_await net::run_blocking([&] { return store.tenants(); });
      co_return Response::json(200, records_json(std::move(tenants)));
    }
    if (parts.size() >= 3 && parts[0] == "tenants") {
      std::optional<Response> answer = co_await tenant_row(store, request, method, parts);
      if (!answer) answer = co_await billing_row(*host.context, request, method, parts);
      if (answer) co_return std::move(*answer);
    }
    if (parts.size() == 1 && parts[0] == "audit" && method == "GET") {
      std::vector<JsonObject> rows = co_await net::run_blocking([&] { return audit_rows(store); });
      co_return Response::json(200, records_json(std::move(rows)));
    }
    if (parts.size() == 1 && parts[0] == "purge" && method == "POST") {
      const double days = static_cast<double>(host.context->settings().retention_days.count());
      const std::int64_t purged = co_await net::run_blocking([&] { return store.purge(days); });
      co_return Response::json(200, Json::object({{"purged", purged}}));
    }
    // No operation has these segments and this method. Answered as a
    // refusal is rendered.
    co_return Response::error(404, "not_found",
                              net::Headers{{"cache-control", "no-store"}, {"x-content-type-options", "nosniff"}});
  };
}

}  // namespace brindlecoast::service::api
