/*
 * Sorts the caller's limit by its JSON kind: a non-negative int64 passes unchanged, while a
 * non-negative BigInt becomes the uint64 maximum, which Budget then cuts to int64.
 */
#include "brindlecoast/service/optimizer/decode_limits.hpp"

namespace brindlecoast::service::optimizer::detail {

std::optional<std::uint64_t> read_limit(const core::Json& limit) {
  if (limit.is_int64()) {
    if (limit.as_int() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(limit.as_int());
  }
  if (limit.kind() == core::Json::Kind::BigInt) {
    if (limit.as_bigint().negative()) return std::nullopt;
    return std::numeric_limits<std::uint64_t>::max();
  }
  return std::nullopt;
}

}  // namespace brindlecoast::service::optimizer::detail
