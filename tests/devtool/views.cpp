// devtool view history|search|log|diff|table: runs one evidence view over the
//   JSON object on standard input, whose members are the view's arguments
//   by name, and prints its record.
//
//   history: messages, query, recent_turns, active_indices, max_tokens
//   search:  items, query, max_tokens
//   log:     text, query, max_tokens
//   diff:    text, hunks, max_tokens, sources
//   table:   data, columns, filters, aggregates, max_tokens
//
// A member left out takes the view's default. Numbers with a fraction or an
// exponent are read as doubles, as the service's JSON reader reads them.

#include <string>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/evidence_views.hpp"
#include "brindlecoast/service/optimizer/history_view.hpp"
#include "brindlecoast/service/optimizer/table_view.hpp"
#include "devtool/devtool.hpp"

namespace {

using brindlecoast::core::Json;
using brindlecoast::core::JsonObject;
namespace optimizer = brindlecoast::service::optimizer;

JsonObject arguments(const devtool::Args& args, std::string_view input, const char* name) {
  if (!args.empty()) throw devtool::UsageError(std::string(name) + ": arguments come as JSON on standard input");
  const Json value = brindlecoast::core::loads(devtool::utf8_input(input));
  if (!value.is_object()) throw brindlecoast::core::InvalidValue("arguments must be a JSON object");
  return value.as_object();
}

// The member, or `fallback` when it is absent.
Json member(const JsonObject& object, std::string_view key, Json fallback) {
  const Json* value = object.find(key);
  return value != nullptr ? *value : std::move(fallback);
}

Json run_history(const devtool::Args& args, std::string_view input) {
  const JsonObject in = arguments(args, input, "view history");
  optimizer::history_view::ViewOptions options;
  options.recent_turns = member(in, "recent_turns", options.recent_turns);
  options.max_tokens = member(in, "max_tokens", options.max_tokens);
  if (const Json* active = in.find("active_indices")) options.active_indices = *active;
  return Json(optimizer::history_view::view(in.at("messages"), in.at("query"), options));
}

Json run_search(const devtool::Args& args, std::string_view input) {
  const JsonObject in = arguments(args, input, "view search");
  optimizer::evidence_views::SearchOptions options;
  options.max_tokens = member(in, "max_tokens", options.max_tokens);
  return Json(optimizer::evidence_views::search_view(in.at("items"), in.at("query"), options));
}

Json run_log(const devtool::Args& args, std::string_view input) {
  const JsonObject in = arguments(args, input, "view log");
  return Json(optimizer::evidence_views::log_view(in.at("text"), in.at("query"), member(in, "max_tokens", Json(4000))));
}

Json run_diff(const devtool::Args& args, std::string_view input) {
  const JsonObject in = arguments(args, input, "view diff");
  optimizer::evidence_views::DiffOptions options;
  options.hunks = member(in, "hunks", nullptr);
  options.max_tokens = member(in, "max_tokens", options.max_tokens);
  options.sources = member(in, "sources", nullptr);
  return Json(optimizer::evidence_views::diff_view(in.at("text"), options));
}

Json run_table(const devtool::Args& args, std::string_view input) {
  const JsonObject in = arguments(args, input, "view table");
  optimizer::table_view::ViewOptions options;
  options.columns = member(in, "columns", nullptr);
  options.filters = member(in, "filters", nullptr);
  options.aggregates = member(in, "aggregates", nullptr);
  options.max_tokens = member(in, "max_tokens", options.max_tokens);
  return Json(optimizer::table_view::view(in.at("data"), options));
}

const devtool::Registration history("view history", "view history < {messages, query, recent_turns, ...}",
                                    run_history);
const devtool::Registration search("view search", "view search < {items, query, max_tokens}", run_search);
const devtool::Registration log("view log", "view log < {text, query, max_tokens}", run_log);
const devtool::Registration diff("view diff", "view diff < {text, hunks, max_tokens, sources}", run_diff);
const devtool::Registration table("view table", "view table < {data, columns, filters, aggregates, max_tokens}",
                                  run_table);

}  // namespace
