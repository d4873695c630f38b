/*
 * Turns an elision table into a JSON object keyed by handle and turns such an object back into a
 * table.
 */
#pragma once
// Elision tables as the devtool prints and reads them:
// {"<handle>": {"handle": ..., "original": ..., "lines": N}, ...}.

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/optimizer/code_elision.hpp"

namespace devtool {

inline brindlecoast::core::Json table_json(const brindlecoast::service::optimizer::code_elision::Table& table) {
  brindlecoast::core::JsonObject out;
  for (const auto& e : table) {
    out.set(e.handle, brindlecoast::core::Json::object(
                          {{"handle", e.handle}, {"original", e.original}, {"lines", e.lines}}));
  }
  return brindlecoast::core::Json(std::move(out));
}

inline brindlecoast::service::optimizer::code_elision::Table table_from_json(const brindlecoast::core::Json& json) {
  brindlecoast::service::optimizer::code_elision::Table table;
  // The handle comes from the member's name; the copy inside the entry is not read.
  for (const auto& [handle, entry] : json.as_object()) {
    // "lines" may be left out and then counts as 0, whereas "original" is fetched with at() and
    // has no default.
    const brindlecoast::core::Json* lines = entry.find("lines");
    table.push_back({handle, entry.at("original").as_string(), lines != nullptr ? lines->as_int() : 0});
  }
  return table;
}

}  // namespace devtool
