#pragma once
// The fields every configuration view record begins with.

#include <string>
#include <string_view>
#include <utility>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::config_views {

// An object of two members, moved in: Json::object's list copies what it
// holds, and a tree built level by level that way copies everything below
// each level once more.
inline core::Json two_members(std::string_view first, core::Json a, std::string_view second, core::Json b) {
  core::JsonObject out;
  out.reserve(2);
  out.insert(std::string(first), std::move(a));
  out.insert(std::string(second), std::move(b));
  return core::Json(std::move(out));
}

inline core::JsonObject configuration_record(const char* format, core::Json tree, std::string_view text) {
  core::JsonObject record;
  record.set("kind", "configuration");
  record.set("format", format);
  record.set("tree", std::move(tree));
  record.set("text", std::string(text));
  record.set("original_text_authoritative", true);
  return record;
}

}  // namespace brindlecoast::service::optimizer::config_views
