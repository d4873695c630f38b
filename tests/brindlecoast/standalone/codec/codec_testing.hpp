#pragma once
// Small helpers shared by the codec's tests.

#include <string>
#include <string_view>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"

namespace brindlecoast::standalone::codec::testing {

inline core::Json J(std::string_view json) { return core::strict_loads(json); }

// "<Kind>: <message>" of the failure that `f` raises, or "ok" when it returns.
template <typename F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const core::InvalidValue& e) {
    return std::string("InvalidValue: ") + e.what();
  } catch (const core::WrongType& e) {
    return std::string("WrongType: ") + e.what();
  } catch (const core::MissingKey& e) {
    return std::string("MissingKey: ") + e.what();
  } catch (const core::OutOfRange& e) {
    return std::string("OutOfRange: ") + e.what();
  } catch (const core::RecursionExhausted& e) {
    return std::string("RecursionExhausted: ") + e.what();
  }
  return "ok";
}

// The failure kind alone, for failures whose wording is not part of a contract.
inline std::string kind_of(const std::string& failure) { return failure.substr(0, failure.find(':')); }

}  // namespace brindlecoast::standalone::codec::testing
