#pragma once
// The account service's registry of SQL tables. The account service's
// collaborators (the session generations, the plan ledger, the organisations)
// declare their tables on it while the program starts, and each creates only
// its own tables, over the tenant store's engine, so that they live in the
// store's one database without being part of the store's schema.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "brindlecoast/service/sql/engine.hpp"
#include "brindlecoast/service/sql/schema.hpp"

namespace pelmora_shell::plans {

namespace sql = brindlecoast::service::sql;

// The PostgreSQL advisory lock under which the account service creates its
// tables, so that processes starting at once on one empty database neither
// race on the catalogue nor fail on a table another one just made.
inline constexpr std::int64_t TABLE_LOCK = 7154298101;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a table and returns the registry's copy, whose address lasts as
  // long as the program. InvalidValue when a table of that name exists.
  const sql::Table& declare(sql::Table table);

  // Every declared table, in declaration order.
  std::vector<const sql::Table*> tables() const;

  // Creates, in one transaction of its own (on PostgreSQL under TABLE_LOCK),
  // those of `tables` that the database lacks, each with its indexes, and
  // leaves existing ones untouched. Returns the names created.
  std::vector<std::string> create(sql::Engine& engine, const std::vector<const sql::Table*>& tables) const;

 private:
  mutable std::mutex mutex_;
  sql::MetaData meta_;
};

// The one registry of the account service's tables.
Registry& META();

}  // namespace pelmora_shell::plans
