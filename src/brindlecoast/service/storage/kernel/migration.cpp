// The module registry and the migration that brings every module's tables to
// the code's version.
#include <algorithm>
#include <set>

#include "brindlecoast/service/storage/kernel.hpp"

namespace brindlecoast::service::storage::kernel {

namespace {

constexpr std::int64_t kMigrationLock = 715429803;

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'; });
}

// The kernel's own table; it holds no tenant's data, so the tenant role
// never needs it.
const sql::Table& modules_table() {
  static const sql::Table table(std::string(MODULES), {sql::Column("module", sql::Type::String, 64).primary_key(),
                                                       sql::Column("version", sql::Type::Integer).not_null()});
  return table;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void Kernel::add(Module module) {
  if (!valid_name(module.name)) throw core::InvalidValue("Invalid storage module name");
  for (const Module& other : modules_) {
    if (other.name == module.name) throw core::InvalidValue("Storage module " + module.name + " is registered already");
  }
  if (module.version < 1) throw core::InvalidValue("Invalid storage module version");
  if (module.version > 1 && !module.migrate) {
    throw core::InvalidValue("Storage module " + module.name + " needs a migration step");
  }
  // Declared on a registry of its own first, so that a clash leaves the
  // kernel's registry as it was.
  sql::MetaData declared;
  if (module.declare) module.declare(declared);
  for (const sql::Table& table : declared.tables()) {
    if (meta_.find(table.name()) != nullptr || table.name() == MODULES) {
      throw core::InvalidValue("Table " + table.name() + " is declared by another storage module");
    }
  }
  std::vector<std::string> names;
  for (const sql::Table& table : declared.tables()) {
    names.push_back(table.name());
    meta_.add(table);
  }
  module_tables_.push_back(std::move(names));
  modules_.push_back(std::move(module));
}

std::vector<int> Kernel::recorded_versions(sql::Connection& c, const std::vector<std::string>& present,
                                           std::vector<bool>* rows_found) {
  std::vector<int> versions;
  versions.reserve(modules_.size());
  std::vector<std::pair<std::string, std::int64_t>> rows;
  if (contains(present, MODULES)) {
    for (const sql::Row& row : c.execute("SELECT module, version FROM " + std::string(MODULES)).rows) {
      rows.emplace_back(row.at(0).as_text(), row.at(1).as_int());
    }
  }
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    const Module& module = modules_[i];
    auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == module.name; });
    if (rows_found != nullptr) rows_found->push_back(row != rows.end());
    if (row != rows.end()) {
      // A number no code wrote counts as newer than any: it is refused.
      versions.push_back(row->second >= 1 && row->second <= 1'000'000 ? static_cast<int>(row->second) : 1'000'001);
      continue;
    }
    const auto& tables = module_tables_[i];
    const bool made_before =
        std::any_of(tables.begin(), tables.end(), [&](const std::string& t) { return contains(present, t); });
    versions.push_back(made_before ? 1 : module.version);
  }
  return versions;
}

void Kernel::migrate(const std::function<void(sql::Connection&)>& base) { migrate_selected(base, nullptr); }

void Kernel::migrate_modules(const std::vector<std::string>& modules) {
  std::vector<bool> selected(modules_.size(), false);
  for (const std::string& name : modules) {
    auto found = std::find_if(modules_.begin(), modules_.end(), [&](const Module& m) { return m.name == name; });
    if (found == modules_.end()) throw core::InvalidValue("Storage module " + name + " is not registered");
    selected[static_cast<std::size_t>(found - modules_.begin())] = true;
  }
  migrate_selected({}, &selected);
}

void Kernel::attach(Module module) {
  const std::string name = module.name;
  auto found = std::find_if(modules_.begin(), modules_.end(), [&](const Module& m) { return m.name == name; });
  if (found == modules_.end()) {
    add(std::move(module));
  } else if (found->version != module.version) {
    throw core::InvalidValue("Storage module " + name + " is registered at another version");
  }
  migrate_modules({name});
}

void Kernel::migrate_selected(const std::function<void(sql::Connection&)>& base, const std::vector<bool>* selected) {
  const auto chosen = [selected](std::size_t i) { return selected == nullptr || (*selected)[i]; };
  tx([&](sql::Connection& c) {
    if (!sqlite_) c.execute("SELECT pg_advisory_xact_lock(:lock)", {{"lock", kMigrationLock}});
    const std::vector<std::string> present = c.table_names();
    std::vector<bool> found;
    const std::vector<int> recorded = recorded_versions(c, present, &found);
    for (std::size_t i = 0; i < modules_.size(); ++i) {
      if (chosen(i) && recorded[i] > modules_[i].version) {
        throw core::InvalidValue("Unsupported database schema version");
      }
    }
    if (selected == nullptr) {
      meta_.create_missing(c);
    } else {
      sql::MetaData tables;
      for (std::size_t i = 0; i < modules_.size(); ++i) {
        if (!chosen(i)) continue;
        for (const std::string& name : module_tables_[i]) tables.add(meta_.table(name));
      }
      tables.create_missing(c);
    }
    if (!contains(present, MODULES)) {
      c.execute(modules_table().create_statement(c.dialect()));
    }
    if (base) base(c);
    for (std::size_t i = 0; i < modules_.size(); ++i) {
      const Module& module = modules_[i];
      if (!chosen(i)) continue;
      if (found[i] && recorded[i] == module.version) continue;
      if (recorded[i] < module.version) module.migrate(c, recorded[i], module.version);
      // The row is the module's alone under the advisory lock (PostgreSQL)
      // or the write lock (SQLite).
      if (found[i]) {
        c.execute("UPDATE " + std::string(MODULES) + " SET version = :version WHERE module = :module",
                  {{"module", module.name}, {"version", module.version}});
      } else {
        c.execute("INSERT INTO " + std::string(MODULES) + " (module, version) VALUES (:module, :version)",
                  {{"module", module.name}, {"version", module.version}});
      }
    }
  });
}

bool Kernel::ready(const std::function<bool(sql::Connection&)>& base) {
  return tx([&](sql::Connection& c) {
    if (base && !base(c)) return false;
    const std::vector<std::string> names = c.table_names();
    for (const sql::Table& table : meta_.tables()) {
      if (!contains(names, table.name())) return false;
    }
    const std::vector<int> recorded = recorded_versions(c, names);
    for (std::size_t i = 0; i < modules_.size(); ++i) {
      if (recorded[i] != modules_[i].version) return false;
    }
    // Tenant transactions under the role fail until it is installed.
    return rls_role_.empty() || sqlite_ || rls_in_place(c, rls_role_);
  });
}

}  // namespace brindlecoast::service::storage::kernel
