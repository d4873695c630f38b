/*
 * Process-wide, mutex-guarded table declarations, from which a chosen list is created in a
 * database. The pointers that Registry hands out can be passed back to it for creation, which
 * works on its own subset inside one transaction and takes no mutex.
 */
#include "pelmora_shell/plans.hpp"

#include <utility>

namespace pelmora_shell::plans {

const sql::Table& Registry::declare(sql::Table table) {
  std::lock_guard lock(mutex_);
  return meta_.add(std::move(table));
}

std::vector<const sql::Table*> Registry::tables() const {
  std::lock_guard lock(mutex_);
  std::vector<const sql::Table*> out;
  for (const auto& table : meta_.tables()) out.push_back(&table);
  return out;
}

std::vector<std::string> Registry::create(sql::Engine& engine, const std::vector<const sql::Table*>& tables) const {
  sql::MetaData subset;
  for (const sql::Table* table : tables) subset.add(*table);
  auto connection = engine.connect();
  sql::Transaction tx(*connection);
  // The advisory lock lasts until the transaction ends, so processes that create tables at once
  // take turns instead of racing over the same missing one.
  if (connection->dialect() == sql::Dialect::PostgreSQL) {
    connection->execute("SELECT pg_advisory_xact_lock(:lock)", {{"lock", TABLE_LOCK}});
  }
  auto created = subset.create_missing(*connection);
  tx.commit();
  return created;
}

Registry& META() {
  static Registry registry;
  return registry;
}

}  // namespace pelmora_shell::plans
