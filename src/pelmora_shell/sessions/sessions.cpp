/*
 * Keeps each account's session generation in one table row, reached through the storage kernel.
 * Constructing Sessions attaches the module that declares the table, so the queries in current and
 * bump can rely on it. The object holds only a reference to the kernel, which must outlive it.
 */
#include "pelmora_shell/sessions.hpp"

#include <string>

#include "brindlecoast/core/clock.hpp"

namespace pelmora_shell::sessions {

namespace {

constexpr std::string_view NAME = "sessions";

const sql::Table declared(
    "pelmora_session_generations", {sql::Column("tenant", sql::Type::String, 100).primary_key(),
                                    sql::Column("generation", sql::Type::Integer).not_null(),
                                    sql::Column("updated", sql::Type::Double).not_null()});

}  // namespace

const sql::Table& GENERATIONS() { return declared; }

storage::kernel::Module module() {
  return storage::kernel::Module{std::string(NAME), 1, [](sql::MetaData& meta) { meta.add(declared); }, {}};
}

void install(storage::kernel::Kernel& kernel) { kernel.add(module()); }

Sessions::Sessions(storage::kernel::Kernel& kernel) : kernel_(kernel) { kernel_.attach(module()); }

std::int64_t Sessions::current(std::string_view tenant) const {
  return kernel_.read(tenant, [&](sql::Connection& c) {
    auto result = c.execute("SELECT generation FROM pelmora_session_generations WHERE tenant = :tenant",
                            {{"tenant", tenant}});
    const sql::Row* row = result.first();
    // A missing row reads as 0, so an account needs no row until its first bump.
    return row == nullptr ? std::int64_t{0} : row->at(0).as_int();
  });
}

std::int64_t Sessions::bump(std::string_view tenant, std::optional<double> now) const {
  const double at = now ? *now : brindlecoast::core::system_clock().wall();
  return kernel_.tx(tenant, [&](sql::Connection& c) {
    // Without a row the insert stores 1. With a row at 4 the conflict branch adds one to the
    // stored value, and RETURNING yields 5, the value after the write, with no second read.
    return c
        .execute(
            "INSERT INTO pelmora_session_generations (tenant, generation, updated) VALUES (:tenant, 1, :now) "
            "ON CONFLICT (tenant) DO UPDATE SET generation = pelmora_session_generations.generation + 1, "
            "updated = excluded.updated RETURNING generation",
            {{"tenant", tenant}, {"now", at}})
        .scalar()
        .as_int();
  });
}

}  // namespace pelmora_shell::sessions
