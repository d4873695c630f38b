#pragma once
// Helpers shared by the compact and structured tests.

#include <string>
#include <string_view>
#include <utility>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "support/messages.hpp"

namespace brindlecoast::service::optimizer::testing {

inline core::Json parse(std::string_view text) { return core::strict_loads(text); }

// The message of the InvalidValue that `f` throws, or a marker when it
// throws nothing.
template <class F>
std::string invalid_value(F&& f) {
  return test_support::failure_message(std::forward<F>(f), "<no failure>");
}

// `s` written `n` times.
inline std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

}  // namespace brindlecoast::service::optimizer::testing
