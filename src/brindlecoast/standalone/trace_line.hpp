#pragma once
// The line form of the proxy's diagnostic traces: standard JSON with ", "
// between members and ": " after each name, members in the order given,
// characters outside ASCII as \u escapes.

#include <string>

#include "brindlecoast/core/json.hpp"

namespace brindlecoast::standalone {

inline std::string trace_line(const core::Json& row) {
  core::DumpOptions options;
  options.ensure_ascii = true;
  options.item_separator = ", ";
  options.key_separator = ": ";
  return core::dumps(row, options);
}

}  // namespace brindlecoast::standalone
