// Operator access: the guard over the authorization's operator check and
// the route table; the request readers the handlers share.

#include <cmath>
#include <ctime>
#include <utility>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/pyrepr.hpp"
#include "brindlecoast/service/sql/json.hpp"
#include "pelmora_shell/admin/console.hpp"
#include "pelmora_shell/signup_refs.hpp"

namespace pelmora_shell::admin {

namespace {

using core::Json;
using core::JsonObject;

net::Response answer(int status, const Json& body) { return net::Response::json(status, body, NO_STORE()); }

net::Response refusal(std::string_view type) {
  return answer(403, Json::object({{"error", Json::object({{"type", type}})}}));
}

net::Response invalid(const std::string& detail) {
  return answer(422, Json::object({{"error", Json::object({{"type", "invalid"}, {"detail", detail}})}}));
}

net::Task<net::Response> endpoint(Context context, Handler handler, net::Request& request) {
  std::optional<std::string> who = co_await context->console.auth.operator_of(request);
  // A cross-site form can post text/plain without a preflight; only a JSON
  // content type, which a browser sends cross-origin only after asking,
  // reaches an action.
  if (request.method == "POST" && !request.headers.get("content-type").starts_with("application/json")) {
    who.reset();
  }
  if (!who) co_return refusal("not_an_operator");
  Json result;
  try {
    result = co_await handler(context, request, *who);
  } catch (const NotFound&) {
    co_return answer(404, Json::object({{"error", Json::object({{"type", "unknown_account"}})}}));
  } catch (const Invalid& failure) {
    co_return invalid(failure.what());
  }
  net::Response response;
  try {
    response = answer(200, result);
  } catch (const core::InvalidValue& failure) {  // a non-finite number
    co_return invalid(failure.what());
  }
  co_return response;
}

net::Task<Json> me(Context, net::Request&, std::string who) { co_return Json::object({{"email", who}}); }

}  // namespace

net::Headers NO_STORE() { return net::Headers{{"cache-control", "no-store"}}; }

double Shared::now() const { return (console.clock ? *console.clock : core::system_clock()).wall(); }

std::vector<Route> routes(Console console) {
  signup_refs::ensure_table(console.store);
  auto context = std::make_shared<const Shared>(std::move(console));
  struct Row {
    const char* method;
    const char* path;
    Handler handler;
  };
  static constexpr Row rows[] = {
      {"GET", "/admin/api/me", me},
      {"GET", "/admin/api/overview", overview},
      {"GET", "/admin/api/accounts", accounts},
      {"GET", "/admin/api/accounts/{tenant}", account},
      {"POST", "/admin/api/grant", grant},
      {"POST", "/admin/api/note", note},
      {"POST", "/admin/api/allow-rebind", allow_rebind},
  };
  std::vector<Route> out;
  for (const Row& row : rows) {
    const Handler handler = row.handler;
    out.push_back({row.method, row.path,
                   [context, handler](net::Request& request) { return endpoint(context, handler, request); }});
  }
  return out;
}

// ---- Readers the handlers share ----------------------------------------------------------

net::Task<JsonObject> body_object(net::Request& request) {
  std::string buffer;
  bool too_long = false;
  while (auto chunk = co_await request.body->next()) {
    if (too_long) continue;  // read to the end, keep nothing
    if (chunk->size() > BODY_LIMIT - buffer.size()) {
      too_long = true;
      buffer.clear();
      continue;
    }
    buffer += *chunk;
  }
  if (too_long) throw Invalid("body must be a JSON object");
  Json value;
  try {
    value = core::loads_bytes(buffer);
  } catch (const core::Error& failure) {
    throw Invalid(failure.what());
  }
  if (!value.is_object()) throw Invalid("body must be a JSON object");
  co_return std::move(value.as_object());
}

std::string member_text(const JsonObject& body, std::string_view name) {
  const Json* value = body.find(name);
  if (value == nullptr) return "";
  if (value->is_string()) return value->as_string();
  return core::pyrepr::repr(*value);
}

std::string query_value(const net::Request& request, std::string_view name) {
  std::string found;
  std::string_view rest = request.query;
  while (true) {
    const std::size_t end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    const std::size_t eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    for (char& c : key) c = c == '+' ? ' ' : c;
    for (char& c : value) c = c == '+' ? ' ' : c;
    if (net::percent_decode(key) == name) found = net::percent_decode(value);
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  return found;
}

void require_account(storage::Store& store, const std::string& tenant) {
  try {
    store.tenant(tenant);
  } catch (const storage::Denied& refusal) {
    if (std::string_view(refusal.code()) == "unknown_tenant") throw NotFound(tenant);
    throw;
  }
}

Json json_of(const sql::Value& v, bool real) {
  if (real && v.kind() == sql::Value::Kind::Int) return static_cast<double>(v.as_int());
  return sql::json_of(v);
}

std::optional<JsonObject> object_of(const sql::Value& text) {
  if (text.kind() != sql::Value::Kind::Text) return std::nullopt;
  try {
    Json parsed = core::loads(text.as_text());
    if (parsed.is_object()) return std::move(parsed.as_object());
  } catch (const core::Error&) {
  }
  return std::nullopt;
}

std::string utc_day(double ts) {
  const auto seconds = static_cast<std::time_t>(std::floor(ts));
  std::tm parts{};
  if (::gmtime_r(&seconds, &parts) == nullptr) return "";
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &parts);
  return std::string(buffer, n);
}

}  // namespace pelmora_shell::admin
