// The table view.

#include "brindlecoast/service/optimizer/table_view.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "brindlecoast/core/digest.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/optimizer/history_view/view_support.hpp"
#include "brindlecoast/service/usage/decimal.hpp"
#include "brindlecoast/standalone/codec.hpp"

namespace brindlecoast::service::optimizer::table_view {

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;
namespace decimal = usage::decimal;

// Turns JSON rows into one record in a single pass of phases: check the inputs, pick the matching
// row indexes, compute aggregates over those rows, then copy their cells out. The checks come
// first because later phases read the rows, rules and column names without testing their types
// again. The list of matched indexes ties the phases together, as both the aggregates and the
// copied rows are driven by it. One serialized text of the input serves the size limit and the
// digest, and the token count is taken last, on the finished record.
constexpr std::size_t kMaxRows = 10000;
constexpr std::size_t kMaxBytes = 2000000;
constexpr std::size_t kMaxColumns = 100;
constexpr std::size_t kMaxOperations = 20;

// The kinds a filter compares: integers and floating-point numbers are
// different kinds. A stored lexeme (a number with a fraction or exponent that
// a reader kept as written) is a floating-point number.
enum class Kind { Null, Bool, Integer, Float, String, Other };

// Doubles and stored lexemes share one kind, so either can match the other; arrays and objects
// fall through to Other.
Kind kind_of(const Json& value) {
  if (value.is_null()) return Kind::Null;
  if (value.is_bool()) return Kind::Bool;
  if (value.is_integer()) return Kind::Integer;
  if (value.is_double() || value.is_json_number()) return Kind::Float;
  if (value.is_string()) return Kind::String;
  return Kind::Other;
}

// The kinds must agree before any value is compared, which keeps an integer 1 from matching 1.0.
// Two nulls are equal by kind alone.
bool same_value(const Json& cell, const Json& equals) {
  const Kind kind = kind_of(equals);
  if (kind_of(cell) != kind) return false;
  switch (kind) {
    case Kind::Null:
      return true;
    case Kind::Float:
      // Both sides are compared as doubles, so the spelling of a lexeme does not matter: 1.50
      // matches 1.5.
      return cell.to_double() == equals.to_double();
    default:
      return cell == equals;
  }
}

// An object whose member names are exactly the two given, in either order.
bool has_exactly(const Json& value, std::string_view a, std::string_view b) {
  if (!value.is_object()) return false;
  const JsonObject& object = value.as_object();
  // With a size of two and both distinct names present, there is no room for an extra member, so a
  // misspelt or additional key fails here.
  return object.size() == 2 && object.contains(a) && object.contains(b);
}

bool is_aggregate_name(const Json& op) {
  // The type test must precede as_string; the names are matched exactly, so "SUM" is not accepted.
  if (!op.is_string()) return false;
  const std::string& name = op.as_string();
  return name == "count" || name == "sum" || name == "min" || name == "max";
}

// The decimal result of "sum", "min" or "max" over the collected values.
std::string compute(std::string_view op, const std::vector<const Json*>& values) {
  // Needs at least one value, since both branches read the first element, and each value must be a
  // finite number, since the conversion result is dereferenced without a test. The caller ensures
  // both.
  std::vector<decimal::General> numbers;
  numbers.reserve(values.size());
  for (const Json* value : values) {
    // A lexeme goes through its double value first, so the aggregate sees the same number that the
    // filters compare.
    const Json number = value->is_json_number() ? Json(value->to_double()) : *value;
    numbers.push_back(*decimal::general_of_json(number));
  }
  if (op == "sum") {
    // Enough digits to hold the exact sum: from the largest adjusted
    // exponent down to the smallest exponent, plus the count's digits.
    std::int64_t largest = decimal::adjusted(numbers.front());
    std::int64_t smallest = numbers.front().exponent;
    for (const decimal::General& number : numbers) {
      largest = std::max(largest, decimal::adjusted(number));
      smallest = std::min(smallest, number.exponent);
    }
    const auto count_digits = static_cast<std::int64_t>(std::to_string(numbers.size()).size());
    // For 1e30 and 0.5 the largest adjusted exponent is 30, the smallest exponent is -1 and the
    // count has one digit: 30 + 1 + 1 + 2 = 34 digits. With the floor of 28 alone, the 0.5 would
    // be rounded away.
    const std::int64_t precision = largest - smallest + count_digits + 2;
    const decimal::Context context{static_cast<std::size_t>(std::max<std::int64_t>(28, precision))};
    decimal::General total;
    for (const decimal::General& number : numbers) total = decimal::add(total, number, context);
    return decimal::to_scientific_string(total);
  }
  const int wanted = op == "min" ? -1 : 1;
  std::size_t best = 0;
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    // Only a strictly better number replaces the current one, so the earliest of equal values
    // wins. For min over 3, 1, 1.0 the index moves from 0 to 1 and stays there, and the text
    // returned is that of the value at index 1.
    if (decimal::compare(numbers[i], numbers[best]) == wanted) best = i;
  }
  return decimal::to_scientific_string(numbers[best]);
}

}  // namespace

// The first failing check decides the message, so moving a check changes what callers see for
// input that breaks several rules. Failure is always by exception; no partial record is returned.
JsonObject view(const Json& data, const ViewOptions& options) {
  // 1.-5. The rows, the budget, the source.
  if (!data.is_array() || data.as_array().size() > kMaxRows) {
    throw core::InvalidValue("expected at most 10000 object rows");
  }
  const JsonArray& rows = data.as_array();
  for (const Json& row : rows) {
    // Every row is proved to be an object here, which lets the later loops call as_object
    // directly.
    if (!row.is_object()) throw core::InvalidValue("expected at most 10000 object rows");
  }
  if (!history_view::integer_within(options.max_tokens, 256, 32000)) throw core::InvalidValue("invalid view budget");
  // The digest and the byte limit both work on this serialized form, not on whatever text the
  // caller read the rows from. A change in how the writer formats values would change
  // source_sha256.
  const std::string raw = core::dumps(data);
  if (history_view::utf8_size(raw) > kMaxBytes) throw core::InvalidValue("table too large");
  // Member names of JSON objects are always texts: the check has nothing to
  // refuse for rows read as JSON.

  // 6.-7. Columns and operations.
  if (!options.columns.is_null()) {
    // An empty array is accepted and differs from null: it gives every matched row an empty value,
    // while null gives the whole row.
    if (!options.columns.is_array() || options.columns.as_array().size() > kMaxColumns) {
      throw core::InvalidValue("invalid columns");
    }
    std::set<std::string_view> seen;
    for (const Json& name : options.columns.as_array()) {
      // The insertion runs only for strings and reports a duplicate through its second member. The
      // set holds views into the options, which outlive it.
      if (!name.is_string() || !seen.insert(name.as_string()).second) throw core::InvalidValue("invalid columns");
    }
  }
  // The two references below may bind to this empty array, so it has to live as long as they do.
  // As a result, null filters appear in the record as an empty array.
  const Json no_operations{JsonArray{}};
  const Json& filters = options.filters.is_null() ? no_operations : options.filters;
  const Json& aggregates = options.aggregates.is_null() ? no_operations : options.aggregates;
  for (const Json* operations : {&filters, &aggregates}) {
    if (!operations->is_array() || operations->as_array().size() > kMaxOperations) {
      throw core::InvalidValue("invalid operations");
    }
  }

  // 8. Every filter rule before any row.
  for (const Json& rule : filters.as_array()) {
    // Rules are checked even when there are no rows, so a malformed filter is refused whatever the
    // data holds.
    if (!has_exactly(rule, "column", "equals") || !rule.as_object().at("column").is_string()) {
      throw core::InvalidValue("only explicit typed equality filters supported");
    }
    const Json& equals = rule.as_object().at("equals");
    // A lexeme is judged by its double value. Null, booleans, strings and integers pass without a
    // finiteness test.
    if (equals.is_array() || equals.is_object() ||
        ((equals.is_double() || equals.is_json_number()) && !std::isfinite(equals.to_double()))) {
      throw core::InvalidValue("filter requires finite scalar");
    }
  }

  // 9. Typed equality selection.
  std::vector<std::size_t> matched;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const JsonObject& row = rows[i].as_object();
    bool passes = true;
    for (const Json& rule : filters.as_array()) {
      const Json* cell = row.find(rule.as_object().at("column").as_string());
      // A missing member never matches, not even a filter for null. All rules must hold, so the
      // first miss ends the row; with no rules every row passes.
      if (cell == nullptr || !same_value(*cell, rule.as_object().at("equals"))) {
        passes = false;
        break;
      }
    }
    // Indexes are appended in ascending order, so output rows keep the order of the source.
    if (passes) matched.push_back(i);
  }

  // 10. Aggregates one at a time: checked, collected, computed.
  JsonArray aggregate_entries;
  for (const Json& request : aggregates.as_array()) {
    // The shape test comes first so that the lookups after it find both members.
    if (!has_exactly(request, "op", "column") || !is_aggregate_name(request.as_object().at("op")) ||
        !request.as_object().at("column").is_string()) {
      throw core::InvalidValue("invalid aggregate");
    }
    const std::string& op = request.as_object().at("op").as_string();
    const std::string& column = request.as_object().at("column").as_string();
    std::vector<const Json*> values;
    values.reserve(matched.size());
    for (const std::size_t i : matched) {
      const Json* cell = rows[i].as_object().find(column);
      // One matched row without the column refuses the whole view, for count as well. Rows that
      // the filters dropped are not looked at.
      if (cell == nullptr) throw core::InvalidValue("aggregate column missing");
      // Count accepts cells of any kind, null included; the other operations refuse booleans,
      // strings and nulls.
      if (op != "count") {
        const bool finite_number = cell->is_integer() || ((cell->is_double() || cell->is_json_number()) &&
                                                         std::isfinite(cell->to_double()));
        if (!finite_number) throw core::InvalidValue("aggregate requires finite numbers, not coerced values");
      }
      values.push_back(cell);
    }
    // Starting from a copy of the request puts op and column beside the result, so each entry can
    // be read alone.
    JsonObject entry = request.as_object();
    if (op == "count") {
      entry.set("value", Json(static_cast<std::int64_t>(values.size())));
      entry.set("representation", Json(std::string("integer")));
    } else {
      // With no matched rows, sum, min and max give null and compute is not called, while count
      // gives 0.
      entry.set("value", values.empty() ? Json(nullptr) : Json(compute(op, values)));
      entry.set("representation", Json(std::string("decimal_string")));
    }
    aggregate_entries.emplace_back(std::move(entry));
  }

  // 11. The record.
  JsonArray row_entries;
  row_entries.reserve(matched.size());
  for (const std::size_t i : matched) {
    const JsonObject& row = rows[i].as_object();
    JsonObject value;
    if (options.columns.is_null()) {
      value = row;
    } else {
      for (const Json& name : options.columns.as_array()) {
        // A column absent from a row is skipped without an error, so rows in one view may have
        // different members; missing_columns_omitted tells the reader this.
        if (const Json* cell = row.find(name.as_string())) value.set(name.as_string(), *cell);
      }
    }
    JsonObject entry;
    // This is the index in the full input: if rows 0 and 2 of three match, the entries carry 0 and
    // 2, not 0 and 1.
    entry.set("source_row", Json(static_cast<std::int64_t>(i)));
    entry.set("value", Json(std::move(value)));
    row_entries.emplace_back(std::move(entry));
  }
  JsonObject record;
  record.set("schema", Json(std::string(TABLE_SCHEMA)));
  record.set("source_sha256", Json(core::sha256_hex(raw)));
  record.set("source_rows", Json(static_cast<std::int64_t>(rows.size())));
  record.set("matched_rows", Json(static_cast<std::int64_t>(matched.size())));
  record.set("filters", filters);
  record.set("columns", options.columns);
  record.set("rows", Json(std::move(row_entries)));
  record.set("aggregates", Json(std::move(aggregate_entries)));
  record.set("contract", Json(std::string("explicit_selective_view")));
  record.set("quality_guaranteed", Json(false));
  record.set("missing_columns_omitted", Json(true));

  // 12. One count of the finished record.
  if (standalone::codec::tokens(core::dumps(Json(record))) > static_cast<std::size_t>(options.max_tokens.as_int())) {
    throw core::InvalidValue("view exceeds budget; narrow columns or filters");
  }
  return record;
}

}  // namespace brindlecoast::service::optimizer::table_view
