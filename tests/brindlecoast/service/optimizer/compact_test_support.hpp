#pragma once
// Helpers shared by the compact and structured tests.

#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"

namespace brindlecoast::service::optimizer::testing {

inline core::Json parse(std::string_view text) { return core::strict_loads(text); }

// The message of the InvalidValue that `f` throws, or a marker when it
// throws nothing.
template <class F>
std::string invalid_value(F&& f) {
  try {
    f();
  } catch (const core::InvalidValue& e) {
    return e.what();
  }
  return "<no failure>";
}

}  // namespace brindlecoast::service::optimizer::testing
