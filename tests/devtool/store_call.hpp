#pragma once
// What the store-backed commands share: --database URL (an in-memory
// SQLite store when absent), --key KEY, --tenant T and, for a command that
// acts for someone, --actor A. The store at URL is created or completed,
// the tenant with it, and standard input is read as one strict JSON value.

#include <memory>
#include <string>
#include <string_view>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/service/storage/store.hpp"
#include "devtool/devtool.hpp"

namespace devtool {

struct StoreCall {
  std::unique_ptr<brindlecoast::service::storage::Store> store;
  std::string tenant;
  std::string actor;
  brindlecoast::core::Json body;
};

// UsageError for an unknown option, one without its value, a missing
// --tenant or, with `with_actor`, a missing --actor (an --actor is refused
// otherwise).
StoreCall store_call(std::string_view command, const Args& args, std::string_view input, bool with_actor);

// The member `name` of `body`, or `absent` when it has none.
const brindlecoast::core::Json& member(const brindlecoast::core::Json& body, std::string_view name,
                                       const brindlecoast::core::Json& absent);

}  // namespace devtool
