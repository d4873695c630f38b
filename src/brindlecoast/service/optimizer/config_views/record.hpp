#pragma once
// The fields every configuration view record begins with.

#include <string>
#include <string_view>
#include <utility>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::config_views {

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
