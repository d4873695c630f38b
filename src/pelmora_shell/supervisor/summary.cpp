// The desktop's displays read everything from here without a running
// optimizer: who is signed in, how many sessions run, the code switch, and
// today's requests and savings straight from the local database.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>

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
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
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

double local_midnight(double now) {
  const std::time_t seconds = static_cast<std::time_t>(std::floor(now));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return static_cast<double>(std::mktime(&local));
}

Savings local_savings(const std::filesystem::path& database, double since) noexcept {
  try {
    if (!present(database)) return {};
    const ReadOnlyDatabase db = open_read_only(database, kBusy);
    // The store's hour buckets hold the saved tokens from its version 5 on;
    // a database that an older optimizer left (the desktop updated, no
    // session started since) has no such column, and its rows are summed
    // one by one. Any other failure to prepare (a lock held past the busy
    // wait, a damaged file) is no reason to try again.
    static const std::string kBuckets = brindlecoast::service::storage::tallies::saved_since();
    static constexpr char kRows[] =
        "SELECT COUNT(*), COALESCE(SUM(local_saved_tokens), 0) FROM requests WHERE tenant = ?1 AND started >= ?2";
    sqlite3_stmt* raw = nullptr;
    int prepared = sqlite3_prepare_v2(db.get(), kBuckets.c_str(), -1, &raw, nullptr);
    if (prepared == SQLITE_ERROR) prepared = sqlite3_prepare_v2(db.get(), kRows, -1, &raw, nullptr);
    const Statement statement(raw);
    if (prepared != SQLITE_OK) return {};
    if (sqlite3_bind_text(statement.get(), 1, "local", -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_double(statement.get(), 2, since) != SQLITE_OK) {
      return {};
    }
    // The plain sum has no ?3.
    if (sqlite3_bind_parameter_count(statement.get()) >= 3 &&
        sqlite3_bind_double(statement.get(), 3, brindlecoast::service::storage::tallies::hour_end(since)) !=
            SQLITE_OK) {
      return {};
    }
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return {};
    Savings out;
    out.requests = sqlite3_column_int64(statement.get(), 0);
    if (sqlite3_column_type(statement.get(), 1) == SQLITE_FLOAT) {
      const double sum = sqlite3_column_double(statement.get(), 1);
      // A fraction is dropped; a sum past what an integer holds is no count.
      if (!std::isfinite(sum) || std::fabs(sum) >= 9.2e18) return {};
      out.saved_tokens = static_cast<std::int64_t>(sum);
    } else {
      out.saved_tokens = sqlite3_column_int64(statement.get(), 1);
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

Summary Supervisor::tick() {
  if (wall_now() - last_meter_attempt() > METER_INTERVAL) {
    try {
      report_meters();
    } catch (...) {
      // A failed report is tried again at a later tick; the display goes on.
    }
  }
  return summary();
}

}  // namespace pelmora_shell::supervisor
