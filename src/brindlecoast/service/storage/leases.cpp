// The release of reservations nobody will settle: requests pending for too
// long (stale_requests), and the requests of a process that is gone
// (hold_lease).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/service/storage/leases.hpp"

namespace brindlecoast::service::storage {

namespace {

// A process as the instances table records it: its host (the boot and the
// process-id namespace, so that processes of two containers on one machine
// never count as one host), its process id and its start time in clock
// ticks since boot, which tells a reused process id apart.
struct Process {
  std::string host;
  std::int64_t pid = 0;
  std::int64_t birth = 0;
};

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The start time of a running process, or nothing when there is none.
std::optional<std::int64_t> birth_of(std::int64_t pid) {
  const std::string stat = first_line("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold spaces: fields count from the
  // last ')'. The start time is field 22; after ')' come fields 3 onwards.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index != 22) continue;
    try {
      return std::stoll(field);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Process this_process() {
  Process self;
  self.pid = static_cast<std::int64_t>(::getpid());
  self.birth = birth_of(self.pid).value_or(0);
  const std::string boot = first_line("/proc/sys/kernel/random/boot_id");
  char ns[128] = {0};
  const ssize_t length = ::readlink("/proc/self/ns/pid", ns, sizeof(ns) - 1);
  // Without both, no other process is ever judged dead by its process id:
  // only a lapsed lease releases its rows.
  if (!boot.empty() && length > 0) self.host = boot + "/" + std::string(ns, static_cast<std::size_t>(length));
  return self;
}

// Releases the pending requests that `where` selects (a condition on
// requests with its parameters): "unknown", finished now, usage incomplete.
// On PostgreSQL the rows are locked first, then their tenants, in id order,
// as settlement takes them (a request, then its tenant), so the release
// never waits in a circle with a settlement or an admission.
std::int64_t release(sql::Connection& c, const std::string& where, sql::Params params, double moment) {
  if (c.dialect() == sql::Dialect::PostgreSQL) {
    sql::Result rows =
        c.execute("SELECT id, tenant FROM requests WHERE state = 'pending' AND " + where + " ORDER BY id FOR UPDATE",
                  params);
    if (rows.empty()) return 0;
    std::set<std::string> tenants;
    for (const sql::Row& row : rows.rows) tenants.insert(row["tenant"].as_text());
    for (const std::string& tenant : tenants) {
      c.execute("SELECT id FROM tenants WHERE id = :tenant FOR UPDATE", {{"tenant", tenant}});
    }
  }
  params.set("now", moment);
  params.set("complete", false);
  return c
      .execute("UPDATE requests SET state = 'unknown', finished = :now, usage_complete = :complete "
               "WHERE state = 'pending' AND " +
                   where,
               params)
      .affected;
}

}  // namespace

std::int64_t Store::stale_requests(double older_than) {
  return tx([&](sql::Connection& c) {
    const double moment = now();
    return release(c, "started < :cutoff", {{"cutoff", moment - older_than}}, moment);
  });
}

std::int64_t Store::hold_lease(double ttl) {
  static const Process self = this_process();
  return tx([&](sql::Connection& c) {
    const double moment = now();
    const sql::Params mine{{"id", instance_},       {"host", self.host},
                           {"pid", self.pid},       {"birth", self.birth},
                           {"expires", moment + ttl}};
    if (c.execute("UPDATE instances SET expires = :expires WHERE id = :id", mine).affected == 0) {
      c.execute("INSERT INTO instances (id, host, pid, birth, expires) VALUES (:id, :host, :pid, :birth, :expires)",
                mine);
    }
    std::vector<std::string> gone;
    for (const sql::Row& row :
         c.execute("SELECT id, host, pid, birth, expires FROM instances WHERE id <> :id", {{"id", instance_}}).rows) {
      const bool lapsed = row["expires"].as_double() < moment;
      // Another process of this host: gone when its id runs nothing, or a
      // process started at another time.
      const bool dead = !self.host.empty() && row["host"].as_text() == self.host &&
                        birth_of(row["pid"].as_int()) != std::optional<std::int64_t>(row["birth"].as_int());
      if (lapsed || dead) gone.push_back(row["id"].as_text());
    }
    std::int64_t released = 0;
    for (const std::string& instance : gone) {
      const sql::Params which{{"instance", instance}};
      released += release(c, "id IN (SELECT request FROM request_owners WHERE instance = :instance)", which, moment);
      c.execute("DELETE FROM request_owners WHERE instance = :instance", which);
      c.execute("DELETE FROM instances WHERE id = :instance", which);
    }
    return released;
  });
}

LeaseKeeper::LeaseKeeper(Store& store, std::function<void(std::string_view)> report)
    : store_(store), report_(std::move(report)) {
  store_.hold_lease(kTtl);
  thread_ = std::thread([this] { run(); });
}

LeaseKeeper::~LeaseKeeper() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LeaseKeeper::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A wait on the real clock: the lease's length is real time to the
    // other processes that judge it.
    wake_.wait_for(lock, std::chrono::duration<double>(kTtl / 3), [this] { return stop_; });
    if (stop_) return;
    lock.unlock();
    try {
      store_.hold_lease(kTtl);
    } catch (const std::exception& failure) {
      if (report_) report_(std::string("instance lease renewal failed: ") + failure.what());
    }
    lock.lock();
  }
}

}  // namespace brindlecoast::service::storage
