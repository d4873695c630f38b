// The price table and the operators' decisions on held readings.

#include <string>

#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/core/text.hpp"
#include "pelmora_shell/price_sync.hpp"
#include "pelmora_shell/price_sync/rows.hpp"

namespace pelmora_shell::price_sync {

namespace {

sql::Column real(const char* name) { return sql::Column(name, sql::Type::Double); }
sql::Column text(const char* name, int length) { return sql::Column(name, sql::Type::String, length); }

constexpr const char* kDoubleColumns[] = {"input", "cached", "cache_write", "output", "fetched", "effective"};

bool is_double_column(std::string_view name) {
  for (const char* column : kDoubleColumns)
    if (name == column) return true;
  return false;
}

// A row ID as Python's int() reads a text: white space around it, an
// optional sign, the decimal digits of any script with single underscores
// between them. Nothing for any other text; `too_large` for a whole number
// no 64-bit ID can be.
std::optional<std::int64_t> row_id_value(std::string_view typed, bool& too_large) {
  too_large = false;
  std::string_view s = core::pychars::strip(typed);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  bool digit_before = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (s[pos] == '_') {
      if (!digit_before || pos + 1 >= s.size()) return std::nullopt;
      digit_before = false;
      ++pos;
      continue;
    }
    const int digit = core::pychars::decimal_value(core::text::next(s, pos));
    if (digit < 0) return std::nullopt;
    digit_before = true;
    if (!too_large) {
      value = value * 10 + static_cast<unsigned>(digit);
      if (value > static_cast<unsigned __int128>(INT64_MAX)) too_large = true;
    }
  }
  if (!digit_before) return std::nullopt;
  if (too_large) return std::nullopt;
  const auto v = static_cast<std::int64_t>(value);
  return negative ? -v : v;
}

// The records of a query's rows, in one read.
std::vector<core::JsonObject> records(storage::kernel::Kernel& kernel, std::string_view query) {
  const sql::Result result = kernel.read(std::nullopt, [&](sql::Connection& c) { return c.execute(query); });
  std::vector<core::JsonObject> out;
  out.reserve(result.rows.size());
  for (const sql::Row& row : result.rows) out.push_back(row_record(row));
  return out;
}

}  // namespace

const sql::Table& PRICES() {
  static const sql::Table table(
      "pelmora_prices",
      {sql::Column("id", sql::Type::Integer).identity(), text("model", 120).not_null().indexed(),
       real("input").not_null(), real("cached"), real("cache_write"), real("output"),
       text("source", 200).not_null(), real("fetched").not_null(), real("effective").not_null(),
       text("status", 16).not_null(), text("note", 300)});
  return table;
}

storage::kernel::Module module() {
  return storage::kernel::Module{"prices", 1, [](sql::MetaData& meta) { meta.add(PRICES()); }, {}};
}

void install(storage::kernel::Kernel& kernel) { kernel.add(module()); }

core::JsonObject row_record(const sql::Row& row) {
  core::JsonObject out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const std::string& name = row.names()[i];
    const sql::Value& value = row.at(i);
    if (value.is_null()) {
      out.set(name, nullptr);
    } else if (name == "id") {
      out.set(name, value.as_int());
    } else if (is_double_column(name)) {
      out.set(name, value.as_double());
    } else {
      out.set(name, value.as_text());
    }
  }
  return out;
}

PriceSync::PriceSync(storage::kernel::Kernel& store, Fetch reader, const core::Clock& wall)
    : kernel(store), fetch(reader ? std::move(reader) : Fetch([](std::string_view url) { return _fetch(url); })),
      clock(wall) {
  // Processes starting together on one empty database take turns under the
  // kernel's migration lock.
  kernel.attach(module());
}

std::map<std::string, core::JsonObject> PriceSync::current() const {
  const sql::Result result = kernel.read(std::nullopt, [](sql::Connection& c) {
    return c.execute("SELECT * FROM pelmora_prices WHERE status = 'active' ORDER BY effective, id");
  });
  std::map<std::string, core::JsonObject> out;
  for (const sql::Row& row : result.rows) out[row["model"].as_text()] = row_record(row);
  return out;
}

std::vector<core::JsonObject> PriceSync::current_rows() const {
  return records(kernel, "SELECT * FROM pelmora_prices WHERE status = 'active'");
}

std::vector<core::JsonObject> PriceSync::pending() const {
  return records(kernel, "SELECT * FROM pelmora_prices WHERE status = 'pending' ORDER BY id");
}

core::JsonObject PriceSync::decide(std::string_view row_id, bool approve) const {
  bool too_large = false;
  const std::optional<std::int64_t> id = row_id_value(row_id, too_large);
  const std::string missing = "no pending price " + std::string(row_id);
  // No row can have an ID beyond 64 bits: nothing is pending under it.
  if (too_large) throw core::MissingKey(missing);
  if (!id) throw core::InvalidValue("invalid row ID: " + std::string(row_id) + " is not a whole number");
  return kernel.tx([&](sql::Connection& c) {
    const sql::Result found =
        c.execute("SELECT * FROM pelmora_prices WHERE id = :id AND status = 'pending' LIMIT 1", {{"id", *id}});
    if (found.empty()) throw core::MissingKey(missing);
    core::JsonObject before = row_record(*found.first());
    // The update holds only while the row is still pending, so of two
    // decisions that both read it pending, the second changes nothing and
    // fails instead of deciding the row again.
    const sql::Result updated =
        approve ? c.execute("UPDATE pelmora_prices SET status = 'active', effective = :effective "
                            "WHERE id = :id AND status = 'pending'",
                            {{"id", *id}, {"effective", clock.wall()}})
                : c.execute("UPDATE pelmora_prices SET status = 'rejected' WHERE id = :id AND status = 'pending'",
                            {{"id", *id}});
    if (updated.affected != 1) throw core::MissingKey(missing);
    return before;
  });
}

std::optional<double> PriceSync::last_success() const {
  const sql::Result result = kernel.read(std::nullopt, [](sql::Connection& c) {
    return c.execute("SELECT fetched FROM pelmora_prices ORDER BY fetched DESC LIMIT 1");
  });
  if (result.empty()) return std::nullopt;
  return result.scalar().as_double();
}

}  // namespace pelmora_shell::price_sync
