#pragma once
// Web-session generations: one number per account that "sign out everywhere"
// moves on, so that every session cookie issued before stops working in
// every browser. An account without a row is at generation 0; a row, once
// made, holds 1 or more and never goes back.

#include <cstdint>
#include <optional>
#include <string_view>

#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/sql/schema.hpp"

namespace pelmora_shell::sessions {

namespace sql = brindlecoast::service::sql;

// The table pelmora_session_generations (tenant, generation, updated), on the
// account service's registry.
const sql::Table& GENERATIONS();

class Sessions {
 public:
  // Creates the generations table when the database lacks it.
  explicit Sessions(sql::Engine& engine);

  // The account's generation, 0 when it has none; one primary-key read on a
  // connection of its own, no cache, so a bump elsewhere counts at once.
  std::int64_t current(std::string_view tenant) const;

  // Raises the account's generation by one and returns the new value, in one
  // statement (an insert of 1 or an increment), so that racing first bumps
  // both succeed and each adds exactly one. `now` (default the wall clock)
  // is stored as the row's `updated`.
  std::int64_t bump(std::string_view tenant, std::optional<double> now = std::nullopt) const;

  sql::Engine& engine;
};

}  // namespace pelmora_shell::sessions
