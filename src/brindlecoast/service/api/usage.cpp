// The tenant's usage ledger, GET "/pelmora/usage": its newest request
// records with the savings by use case and the measured output savings, or
// the same records as a CSV download ("format=csv") whose texts cannot start
// a spreadsheet formula.
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/api/endpoints.hpp"
#include "brindlecoast/service/api/query.hpp"
#include "brindlecoast/service/components_api.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "brindlecoast/service/use_cases.hpp"

namespace brindlecoast::service::api {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;
using net::Request;
using net::Response;
using net::Task;

constexpr std::string_view kColumns[] = {"id",           "started",       "provider",     "model",
                                         "status",       "state",         "input_tokens", "cached_tokens",
                                         "output_tokens", "cost_microusd", "usage_complete"};

// A text a spreadsheet would read as a formula gets an apostrophe in front.
Json guarded_value(const Json& value) {
  if (!value.is_string()) return value;
  const std::string& text = value.as_string();
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    return Json("'" + text);
  }
  return value;
}

// A float as Python writes it: the shortest text that reads back the same.
std::string float_field(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return core::format_double(value);
}

// One CSV field: quoted only when it holds the separator, a quote or a line
// break, quotes doubled inside.
void append_field(std::string& out, const Json* value) {
  if (value == nullptr || value->is_null()) return;
  std::string text;
  switch (value->kind()) {
    case Json::Kind::Bool:
      text = value->as_bool() ? "True" : "False";
      break;
    case Json::Kind::Int:
      text = std::to_string(value->as_int());
      break;
    case Json::Kind::BigInt:
      text = value->as_bigint().decimal();
      break;
    case Json::Kind::Number:
      text = value->as_json_number().text;
      break;
    case Json::Kind::Double:
      text = float_field(value->as_double());
      break;
    case Json::Kind::String:
      text = value->as_string();
      break;
    default:
      text = core::dumps(*value);
      break;
  }
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string csv(const std::vector<JsonObject>& records) {
  std::string out;
  for (std::string_view column : kColumns) {
    if (column != kColumns[0]) out += ',';
    out += column;
  }
  out += "\r\n";
  for (const JsonObject& record : records) {
    JsonObject row;
    row.reserve(record.size());
    for (const auto& [name, value] : record) row.set(name, guarded_value(value));
    bool first = true;
    for (std::string_view column : kColumns) {
      if (!first) out += ',';
      first = false;
      append_field(out, row.find(column));
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace

Endpoint usage(const Host& host) {
  return [host](Request& request) -> Task<Response> {
    // The guard admitted this caller already; asking again names its tenant.
    const components_api::Caller caller = co_await host.context->authorization().authorize(request.headers, "usage");
    const std::optional<std::string> asked = query_value(request.query, "limit");
    const Json limit = asked ? Json(*asked) : Json(100);
    storage::Store& store = host.context->store();
    const std::string& tenant = caller.tenant.id;
    std::vector<JsonObject> records = co_await net::run_blocking([&] { return store.requests(tenant, limit); });
    if (query_value(request.query, "format") == "csv") {
      Response response = Response::text(200, csv(records), "text/csv; charset=utf-8");
      response.headers.set("content-disposition", "attachment; filename=\"usage.csv\"");
      co_return response;
    }
    std::vector<Json> rows;
    rows.reserve(records.size());
    for (JsonObject& record : records) rows.emplace_back(std::move(record));
    // Both summaries read the records before the records move into the answer.
    Json by_use_case(use_cases::breakdown(rows));
    std::optional<Json> output = use_cases::output_savings(rows);
    JsonObject answer;
    answer.set("records", Json(std::move(rows)));
    answer.set("cost_unit", "micro_USD");
    answer.set("unknown_cost_is_not_zero", true);
    answer.set("use_cases", std::move(by_use_case));
    answer.set("output_savings", output ? std::move(*output) : Json());
    co_return Response::json(200, Json(std::move(answer)));
  };
}

}  // namespace brindlecoast::service::api
