// The desktop's displays read everything from here without a running
// optimizer: who is signed in, how many sessions run, the code switch, and
// today's requests and savings straight from the local database.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <optional>

#include "brindlecoast/core/clock.hpp"
#include "brindlecoast/core/file.hpp"
#include "brindlecoast/core/pychars.hpp"
#include "brindlecoast/service/storage/tallies.hpp"
#include "pelmora_shell/home.hpp"
#include "pelmora_shell/supervisor.hpp"
#include "pelmora_shell/supervisor/local_database.hpp"

namespace pelmora_shell::supervisor {
namespace {

constexpr std::chrono::milliseconds kBusy{2000};
constexpr std::size_t kTenantFileLimit = 4096;

double wall_now() {
  return brindlecoast::core::system_clock().wall();
}

bool present(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::filesystem::path tenant_path() { return home::key_path().parent_path() / "tenant"; }

std::filesystem::path unlinked_path() { return home::key_path().parent_path() / "key.unlinked"; }

bool tenant_form(std::string_view tenant) noexcept {
  if (tenant.empty() || tenant.size() > 128) return false;
  for (const char c : tenant) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

core::JsonObject Summary::to_json() const {
  core::JsonObject out;
  out.set("tenant", tenant ? core::Json(*tenant) : core::Json());
  out.set("signed_in", signed_in);
  out.set("unlinked", unlinked);
  out.set("sessions", sessions);
  out.set("code", code);
  out.set("optimization", optimization);
  out.set("requests", requests);
  out.set("saved_tokens", saved_tokens);
  return out;
}

namespace {

namespace tallies = brindlecoast::service::storage::tallies;

// Runs `query` with the tenant as ?1 and the moment as ?2, and when it has
// them the ends of that hour and second as ?3 and ?4; its first row, or
// nothing. A query SQLite cannot prepare for a lack of a table or column
// is `missing` instead (any other failure to prepare, such as a lock held
// past the busy wait or a damaged file, is not).
std::optional<Statement> first_row(sqlite3* db, const char* query, double since, bool& missing) {
  sqlite3_stmt* raw = nullptr;
  const int prepared = sqlite3_prepare_v2(db, query, -1, &raw, nullptr);
  Statement statement(raw);
  missing = prepared == SQLITE_ERROR;
  if (prepared != SQLITE_OK) return std::nullopt;
  const double bounds[] = {tallies::hour_end(since), tallies::second_end(since)};
  bool bound = sqlite3_bind_text(statement.get(), 1, "local", -1, SQLITE_STATIC) == SQLITE_OK &&
               sqlite3_bind_double(statement.get(), 2, since) == SQLITE_OK;
  const int parameters = std::min(sqlite3_bind_parameter_count(statement.get()), 4);
  for (int i = 3; bound && i <= parameters; ++i) {
    bound = sqlite3_bind_double(statement.get(), i, bounds[i - 3]) == SQLITE_OK;
  }
  if (!bound || sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
  return statement;
}

}  // namespace

Savings local_savings(const std::filesystem::path& database, double since) noexcept {
  try {
    if (!present(database)) return {};
    const ReadOnlyDatabase db = open_read_only(database, kBusy);
    // From store version 6 on the buckets hold the saved tokens. A database
    // that an older optimizer left (the desktop updated, no session started
    // since) has its rows summed one by one.
    static const std::string kBuckets = tallies::saved_since();
    static constexpr char kRows[] =
        "SELECT COUNT(*), COALESCE(SUM(local_saved_tokens), 0) FROM requests WHERE tenant = ?1 AND started >= ?2";
    bool missing = false;
    std::optional<Statement> row = first_row(db.get(), kBuckets.c_str(), since, missing);
    if (row && sqlite3_column_int64(row->get(), 2) < tallies::SAVED_VERSION) {
      row.reset();
      missing = true;
    }
    if (!row && missing) row = first_row(db.get(), kRows, since, missing);
    if (!row) return {};
    sqlite3_stmt* const statement = row->get();
    Savings out;
    out.requests = sqlite3_column_int64(statement, 0);
    if (sqlite3_column_type(statement, 1) == SQLITE_FLOAT) {
      const double sum = sqlite3_column_double(statement, 1);
      // A fraction is dropped; a sum past what an integer holds is no count.
      if (!std::isfinite(sum) || std::fabs(sum) >= 9.2e18) return {};
      out.saved_tokens = static_cast<std::int64_t>(sum);
    } else {
      out.saved_tokens = sqlite3_column_int64(statement, 1);
    }
    return out;
  } catch (...) {
    return {};
  }
}

std::optional<std::string> Supervisor::current_tenant() {
  const std::filesystem::path path = tenant_path();
  std::optional<std::string> stored;
  try {
    if (present(path)) {
      const std::string text = core::read_file(path.string(), kTenantFileLimit);
      const std::string_view value = core::pychars::strip(text);
      if (tenant_form(value)) stored = std::string(value);
    }
  } catch (const core::Error&) {
    // An unreadable file names no tenant; the one set here stands.
  }
  if (stored) set_tenant(stored);
  return tenant();
}

Savings Supervisor::savings_today() const noexcept {
  return local_savings(home_ / "local.sqlite", local_midnight(wall_now()));
}

Summary Supervisor::summary() {
  Summary out;
  out.tenant = current_tenant();
  out.signed_in = tenant_key().has_value();
  out.unlinked = out.signed_in && unlinked();
  out.sessions = static_cast<std::int64_t>(sessions().size());
  out.code = !present(home_ / "code.off");
  out.optimization = optimization();
  const Savings savings = savings_today();
  out.requests = savings.requests;
  out.saved_tokens = savings.saved_tokens;
  return out;
}

void Supervisor::report_when_due() noexcept {
  if (wall_now() - last_meter_attempt() > METER_INTERVAL) {
    try {
      report_meters();
    } catch (...) {
      // A failed report is tried again at a later tick; the display goes on.
    }
  }
}

Summary Supervisor::tick() {
  report_when_due();
  return summary();
}

}  // namespace pelmora_shell::supervisor
