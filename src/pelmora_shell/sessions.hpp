#pragma once
// Web-session generations: one number per account that "sign out everywhere"
// moves on, so that every session cookie issued before stops working in
// every browser. An account without a row is at generation 0; a row, once
// made, holds 1 or more and never goes back.

#include <cstdint>
#include <optional>
#include <string_view>

#include "brindlecoast/service/sql/schema.hpp"
#include "brindlecoast/service/storage/kernel.hpp"

namespace pelmora_shell::sessions {

namespace sql = brindlecoast::service::sql;
namespace storage = brindlecoast::service::storage;

// The table pelmora_session_generations (tenant, generation, updated).
const sql::Table& GENERATIONS();

// The storage module "sessions" (version 1: GENERATIONS()), and its
// registration line for the account service's module list.
storage::kernel::Module module();
void install(storage::kernel::Kernel& kernel);

class Sessions {
 public:
  // Attaches the sessions module to `kernel` (Kernel::attach): the table is
  // made when the database lacks it, an existing one is left as it is and
  // recorded at version 1.
  explicit Sessions(storage::kernel::Kernel& kernel);

  // The account's generation, 0 when it has none; one primary-key read in a
  // read transaction of its own, no cache, so a bump elsewhere counts at
  // once.
  std::int64_t current(std::string_view tenant) const;

  // Raises the account's generation by one and returns the new value, in one
  // statement (an insert of 1 or an increment), so that racing first bumps
  // both succeed and each adds exactly one. `now` (default the wall clock)
  // is stored as the row's `updated`.
  std::int64_t bump(std::string_view tenant, std::optional<double> now = std::nullopt) const;

 private:
  storage::kernel::Kernel& kernel_;
};

}  // namespace pelmora_shell::sessions
