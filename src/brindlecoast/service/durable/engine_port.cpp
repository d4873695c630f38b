// The engine's durable port over durable state: the store's failures in the
// port's own kinds.

#include <exception>

#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/sql/errors.hpp"
#include "brindlecoast/service/storage/denied.hpp"

namespace brindlecoast::service::durable {

namespace {

// Runs `operation`, raising a refusal of the store as engine::StoreRefused
// and a database failure as engine::StoreFailed.
template <typename Operation>
auto translated(Operation&& operation) {
  try {
    return operation();
  } catch (const storage::Denied& refusal) {
    throw engine::StoreRefused(refusal);
  } catch (const sql::DatabaseError& failure) {
    throw engine::StoreFailed(failure.what());
  }
}

}  // namespace

std::pair<core::Json, bool> EnginePort::compression(std::string_view tenant, std::string_view key,
                                                    const std::function<core::Json()>& compute,
                                                    std::optional<std::int64_t> ttl) {
  // What compute() raises is the engine's own and goes back to it as it was:
  // the optimizer's failures are no store's.
  std::exception_ptr computed;
  const std::function<core::Json()> guarded = [&]() {
    try {
      return compute();
    } catch (...) {
      computed = std::current_exception();
      throw;
    }
  };
  try {
    return translated([&] { return state_.compression(tenant, key, guarded, ttl); });
  } catch (...) {
    if (computed) std::rethrow_exception(computed);
    throw;
  }
}

std::vector<std::string> EnginePort::store_elisions(std::string_view tenant, const Elisions& table,
                                                    std::optional<std::int64_t> ttl) {
  return translated([&] { return state_.store_elisions(tenant, table, ttl); });
}

Elisions EnginePort::read_elisions(std::string_view tenant, const std::vector<std::string>& handles) {
  return translated([&] { return state_.read_elisions(tenant, handles); });
}

}  // namespace brindlecoast::service::durable
