#include "pelmora_shell/sessions.hpp"

#include "brindlecoast/core/clock.hpp"
#include "pelmora_shell/plans.hpp"

namespace pelmora_shell::sessions {

namespace {

const sql::Table& declared = plans::META().declare(sql::Table(
    "pelmora_session_generations", {sql::Column("tenant", sql::Type::String, 100).primary_key(),
                                    sql::Column("generation", sql::Type::Integer).not_null(),
                                    sql::Column("updated", sql::Type::Double).not_null()}));

}  // namespace

const sql::Table& GENERATIONS() { return declared; }

Sessions::Sessions(sql::Engine& db) : engine(db) { plans::META().create(engine, {&GENERATIONS()}); }

std::int64_t Sessions::current(std::string_view tenant) const {
  auto c = engine.connect();
  auto result = c->execute("SELECT generation FROM pelmora_session_generations WHERE tenant = :tenant",
                           {{"tenant", tenant}});
  const sql::Row* row = result.first();
  return row == nullptr ? 0 : row->at(0).as_int();
}

std::int64_t Sessions::bump(std::string_view tenant, std::optional<double> now) const {
  const double at = now ? *now : brindlecoast::core::system_clock().wall();
  auto c = engine.connect();
  sql::Transaction tx(*c);
  auto result = c->execute(
      "INSERT INTO pelmora_session_generations (tenant, generation, updated) VALUES (:tenant, 1, :now) "
      "ON CONFLICT (tenant) DO UPDATE SET generation = pelmora_session_generations.generation + 1, "
      "updated = excluded.updated RETURNING generation",
      {{"tenant", tenant}, {"now", at}});
  const std::int64_t generation = result.scalar().as_int();
  tx.commit();
  return generation;
}

}  // namespace pelmora_shell::sessions
