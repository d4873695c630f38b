// The state itself: its registration, the kernel's primitives as the
// families use them, and the expiry sweep.

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/durable.hpp"
#include "brindlecoast/service/storage/kernel.hpp"

namespace brindlecoast::service::durable {

// Holds the kernel that the fence, seal, open, purge and transaction calls below all go through.
DurableState::DurableState(storage::kernel::Kernel& store) : store_(store) {}

storage::kernel::Module module() { return storage::kernel::Module{std::string(NAME), 1, declare_tables, {}}; }

// The table declarations and the state object are both registered under NAME, and of() looks the
// object up by that name, so install must run on a kernel before of() is called with it.
void install(storage::kernel::Kernel& kernel) {
  kernel.add(module());
  kernel.keep(NAME, std::make_unique<DurableState>(kernel));
}

DurableState& of(const storage::kernel::Kernel& kernel) { return kernel.get<DurableState>(NAME); }

core::JsonObject DurableState::_lock(sql::Connection& conn, std::string_view tenant) const {
  return store_.fence(conn, tenant);
}

// Takes the same fence as _lock and reads the policy from the object the fence returns, so no
// second query is needed.
config::Policy DurableState::_lock_policy(sql::Connection& conn, std::string_view tenant) const {
  return config::read_policy(store_.fence(conn, tenant));
}

std::string DurableState::_seal(std::string_view raw, std::string_view aad) const { return store_.seal(raw, aad); }

std::string DurableState::_open(std::string_view cipher, std::string_view aad) const {
  return store_.open(cipher, aad);
}

void DurableState::_purge(sql::Connection& conn, std::string_view table, std::string_view tenant) const {
  store_.purge(conn, table, tenant, clock->wall());
}

// Sweeps the expired rows of every tenant in a single transaction and returns the deleted count
// per table, zeros included.
core::JsonObject DurableState::purge() {
  return store_.tx([&](sql::Connection& c) {
    core::JsonObject counts;
    for (std::string_view table : SEALED_TABLES) {
      // The bound is inclusive: at now = 1000.0 a row expiring at 1000.0 goes and one at 1000.5
      // stays. A table name cannot be a bound parameter, so it is concatenated from the
      // SEALED_TABLES constant.
      sql::Result deleted =
          c.execute("DELETE FROM " + std::string(table) + " WHERE expires <= :now", {{"now", clock->wall()}});
      counts.set(std::string(table), deleted.affected);
    }
    return counts;
  });
}

}  // namespace brindlecoast::service::durable
