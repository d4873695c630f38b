#pragma once
// The session supervisor: the local data plane of one agent session. Each
// `pelmora run` owns one Supervisor and through it one session optimizer,
// this same executable started again in its `--proxy` mode on a loopback
// port, health-checked, recorded in the state folder, and stopped when the
// session ends. Optimizers whose owning run died are reaped at the next
// start; the local tenant's policy is written into the optimizer's store.
//
// Several sessions may run at once on one state folder, each in its own
// process; what ties them together is the folder of session records. A
// session never touches a sibling whose owner is alive.
//
// Build a Supervisor with Supervisor::create: `start` leaves a housekeeping
// thread behind that shares ownership of it.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlecoast/core/errors.hpp"
#include "brindlecoast/core/json.hpp"
#include "brindlecoast/core/local_time.hpp"
#include "pelmora_shell/desktop/process.hpp"

namespace pelmora_shell::supervisor {

namespace core = brindlecoast::core;

// ---- Constants --------------------------------------------------------------

inline constexpr int START_SECONDS = 30;    // budget of one start, every spawn included
inline constexpr int BIND_ATTEMPTS = 3;     // most spawns in one start
inline constexpr std::array<std::string_view, 3> BIND_ERRORS = {
    "address already in use", "10048", "only one usage of each socket address"};
inline constexpr std::int64_t LOG_LIMIT = 5242880;  // proxy.log is rotated past this size
inline constexpr std::int64_t LOCAL_BUDGET_MS = 250;
inline constexpr int METER_INTERVAL = 120;
inline constexpr int METER_WINDOW = 600;
inline constexpr int METER_SETTLE = 5;
inline constexpr int MODELS_PER_WINDOW = 12;
inline constexpr int METER_BATCH = 48;
inline constexpr int METER_PAGE = 1000;
inline constexpr int METER_POSTS = 20;
inline constexpr std::array<std::string_view, 1> OPEN_STATES = {"pending"};
inline constexpr std::string_view UNLINKED = "this machine was unlinked from your account; run `pelmora login`";
// The deployment's addresses, set at configure time (CMake cache values
// PELMORA_DEFAULT_CLOUD, PELMORA_DEFAULT_GATEWAY, PELMORA_DASHBOARD_URL).
extern const std::string_view DEFAULT_CLOUD;
extern const std::string_view DEFAULT_GATEWAY;
extern const std::string_view DASHBOARD_URL;

// ---- The executable ---------------------------------------------------------

// True: this program is always the packaged executable (there is no
// development installation that runs from sources).
bool bundled() noexcept;

// The executable to start again in another mode, symbolic links resolved:
// the first command-line argument when it holds a "/" and names an existing
// regular file (a link on PATH reaches the packaged file this way), else the
// running executable itself (/proc/self/exe). A bare first argument is never
// looked up in the working folder or on PATH: a file named `pelmora` in the
// folder a session starts from must not be what it runs.
std::filesystem::path app_binary() noexcept;
// The same rule on a given first argument, for tests.
std::filesystem::path app_binary_for(std::string_view first_argument) noexcept;

// ---- State folder -----------------------------------------------------------

// The data directory (pelmora_shell::home::pelmora_home()), created with its
// missing parents. Mode 0700 is set on the default folder (~/.pelmora) every
// time, and on every folder created here; an existing folder that the user
// named keeps its mode.
std::filesystem::path config_dir();

// Creates `path` with its missing parents, each new folder with mode 0700.
// True when the last folder was created here.
bool make_private_dirs(const std::filesystem::path& path);

// The secret in `path`: made by `generate` when the file is missing, then
// read back with surrounding white space stripped. The file appears whole
// and only once, mode 0600: it is written under a temporary name and linked
// into place, so that of several sessions starting at once on a new state
// folder exactly one secret wins and every other re-reads it.
std::string secret(const std::filesystem::path& path, const std::function<std::string()>& generate);

// 32 secure random bytes in URL-safe base64 with padding (44 characters).
std::string new_secret();

// Rotates `path` to path + ".1" when it is larger than `limit` bytes; every
// file-system error is ignored.
void rotate_log(const std::filesystem::path& path, std::int64_t limit = LOG_LIMIT) noexcept;

// Writes `bytes` to `path` whole: a temporary name in the same folder
// (mode `mode`), flushed to disk, then renamed over `path`, so that no
// reader ever sees half a file.
void write_whole(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// ---- Processes and ports ------------------------------------------------------

// The null signal's answer: true when the process exists (also when it is
// another user's). A pid outside 1..INT_MAX is never probed: false.
// Failures other than "no such process" and "permission denied" throw
// core::IoFailure.
bool alive(std::int64_t pid);

// The process table as the Windows liveness probe asks it, so that the probe's
// rules can be kept and tested here; no Windows calls are built.
class ProcessTable {
 public:
  static constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
  static constexpr std::uint32_t STILL_ACTIVE = 259;
  virtual ~ProcessTable() = default;
  struct Opened {
    bool ok = false;
    std::uint32_t error = 0;   // the last error when not ok
    std::uintptr_t handle = 0;
  };
  // Opens the process for limited query access, handle not inherited.
  virtual Opened open(std::int64_t pid) = 0;
  // The exit code, or nothing when it cannot be read.
  virtual std::optional<std::uint32_t> exit_code(std::uintptr_t handle) = 0;
  virtual void close(std::uintptr_t handle) = 0;
};
// Alive when the process cannot be opened for lack of rights, when its exit
// code cannot be read, or when it is still active; the handle is closed on
// every path.
bool alive_windows(ProcessTable& table, std::int64_t pid);

// The process's arguments as /proc/<pid>/cmdline lists them; empty when they
// cannot be read (a vanished process, another user's hidden one).
std::vector<std::string> command_line(std::int64_t pid);

// A TCP port the system assigns on 127.0.0.1 at this moment.
int free_port();
// True when 127.0.0.1:port can be bound (with SO_REUSEADDR) at this moment.
bool port_free(int port) noexcept;
// True when the child's output reports a lost bind.
bool bind_failed(std::string_view output);

// One GET of http://127.0.0.1:port/health within `timeout`: true only for
// status 200 with a JSON object body whose "product" is "Pelmora". Never
// throws.
bool health_ok(int port, std::chrono::milliseconds timeout) noexcept;
// The same probe, telling a refused connection (nothing listens yet) from a
// listener that is not, or not yet, a ready optimizer.
enum class Health { ready, not_ready, refused };
Health probe_health(int port, std::chrono::milliseconds timeout) noexcept;
// The verdict on the bytes of a health reply received so far (`closed`: the
// peer has closed the connection, so no more will come); nothing while the
// reply is incomplete. Bodies by Content-Length, chunks, or the close.
std::optional<Health> read_health_reply(std::string_view reply, bool closed) noexcept;

// ---- Session records ----------------------------------------------------------

// A record as the listing and the reaping read it: nothing when the text is
// not a JSON object whose "pid" and "owner" are integers from 1 to INT_MAX
// (a missing one reads as 0, which is out of range). Such a record is
// unreadable: listed by nobody, deleted by the reaping, and no probe or
// signal ever gets its numbers.
struct Record {
  std::int64_t pid = 0;
  std::int64_t owner = 0;
  core::JsonObject object;
};
std::optional<Record> parse_record(std::string_view text);
// The record's one line: {"pid": P, "owner": O, "port": N, "started": T},
// `started` in shortest round-trip form, no line end.
std::string record_line(std::int64_t pid, std::int64_t owner, int port, double started);

// ---- Sign-in state beside the key ---------------------------------------------

// The account's tenant identifier as sign-in leaves it for the supervisor:
// the file "tenant" beside the device key file, mode 0600.
std::filesystem::path tenant_path();
// A tenant identifier that fits into a meter event id: 1 to 128 characters
// of A-Z, a-z, 0-9, "_", ".", ":" and "-".
bool tenant_form(std::string_view tenant) noexcept;
// The refused-key marker "key.unlinked" beside the device key file.
std::filesystem::path unlinked_path();

// ---- Summary ----------------------------------------------------------------

// Requests of the local tenant started since local midnight and the input
// tokens they saved.
struct Savings {
  std::int64_t requests = 0;
  std::int64_t saved_tokens = 0;
};

// What the tray and the status command show, computed from local files only.
struct Summary {
  std::optional<std::string> tenant;
  bool signed_in = false;
  bool unlinked = false;
  std::int64_t sessions = 0;
  bool code = true;
  std::string optimization;
  std::int64_t requests = 0;
  std::int64_t saved_tokens = 0;
  // The members in this order, tenant null when unknown.
  core::JsonObject to_json() const;
};

// The start of today in the local time zone (core::local_midnight).
using brindlecoast::core::local_midnight;

// Requests and saved tokens of tenant "local" in the SQLite file `database`
// that started at or after `since`. The file is opened read-only (never
// created, never as a URI), waits at most 2 s for a lock, and is closed on
// every path; a missing file or any database failure gives zeros.
Savings local_savings(const std::filesystem::path& database, double since) noexcept;

// ---- The supervisor -----------------------------------------------------------

enum class Status { stopped, starting, running, failed };
std::string_view status_name(Status status) noexcept;

struct Options {
  // Root of every file the supervisor reads or writes; empty: config_dir().
  // A given folder is used as it is, neither created nor changed in mode.
  std::filesystem::path home;
  // The account service's base URL; empty: PELMORA_GATEWAY when present
  // (even empty), else DEFAULT_CLOUD. Trailing "/" removed.
  std::string cloud;
  // The session's loopback port, kept when free at the first start.
  std::optional<int> port;
  // The program started in its `--proxy` mode; empty: app_binary(). For the
  // developer tools, which run a build's executable, and for tests, which run
  // a stand-in optimizer.
  std::filesystem::path executable;
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
  struct Key {};

 public:
  static std::shared_ptr<Supervisor> create(Options options = {});
  Supervisor(Key, Options options);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // ---- Fields -----------------------------------------------------------------
  const std::filesystem::path& home() const noexcept { return home_; }
  const std::string& cloud() const noexcept { return cloud_; }
  std::optional<int> optimizer_port() const noexcept { return optimizer_port_; }
  // The most recently spawned optimizer; never cleared once set.
  std::shared_ptr<desktop::Child> process() const noexcept { return process_; }
  // The local policy last written (or computed) at a start.
  const std::optional<core::JsonObject>& policy() const noexcept { return policy_; }
  Status status() const noexcept { return status_; }
  std::optional<std::string> tenant() const;
  void set_tenant(std::optional<std::string> tenant);
  double last_meter_attempt() const noexcept { return last_meter_attempt_.load(); }

  // ---- Lifecycle (one thread) ------------------------------------------------------
  // Starts the optimizer, writes the local policy, leaves the housekeeping
  // round on a thread of its own, and returns the optimizer URL.
  std::string start();
  // Throws core::RuntimeFailure "session endpoint unavailable; refusing to
  // change its port" or "optimizer did not start; see <log>" plus up to 8
  // log lines; operating-system failures (core::IoFailure) pass through.
  void start_optimizer(double timeout = START_SECONDS, std::optional<int> required_port = std::nullopt);
  bool optimizer_alive() const noexcept;
  Health probe_optimizer() const noexcept;
  void stop();

  // ---- Files --------------------------------------------------------------------
  std::filesystem::path log_path() const { return home_ / "proxy.log"; }
  std::filesystem::path config_path() const { return home_ / "proxy.json"; }
  std::string log_since(std::uint64_t offset) const noexcept;
  // Writes proxy.json (whole, mode 0600) and returns its path.
  std::filesystem::path write_config() const;
  // The proxy.json document as written.
  std::string config_text() const;
  // "http://127.0.0.1:<port>"; core::RuntimeFailure before a port is chosen.
  std::string optimizer_url() const;
  // The device key (home::key_path()), stripped; nothing when there is none.
  std::optional<std::string> tenant_key() const;
  // A device key is stored and the account service refused it (key.unlinked
  // beside the key).
  bool unlinked() const;
  std::filesystem::path sessions_dir() const;
  std::filesystem::path record_path() const;

  // ---- Live sessions and orphans ------------------------------------------------------
  std::vector<core::JsonObject> sessions() const;
  void reap_orphans() const;
  // True for the arguments of an optimizer of this state folder: one of them
  // is this folder's proxy.json path.
  bool ours(const std::vector<std::string>& arguments) const;

  // ---- Local policy ------------------------------------------------------------------
  core::JsonObject local_policy(const core::JsonObject& base = {}) const;
  core::JsonObject apply_policy(const core::JsonObject& base = {}) const;
  core::JsonObject apply_policy_quietly(const core::JsonObject& base = {}) const;
  // "default" or "custom".
  std::string optimization() const;

  // ---- Summary ---------------------------------------------------------------------
  // The tenant as the file beside the key names it when that holds a valid
  // identifier (kept as this supervisor's tenant), else the tenant set here.
  std::optional<std::string> current_tenant();
  Summary summary();
  Savings savings_today() const noexcept;
  // One meter report when more than METER_INTERVAL seconds have passed since
  // the last attempt (its failure swallowed).
  void report_when_due() noexcept;
  // report_when_due(), then the summary.
  Summary tick();

  // ---- Meters ----------------------------------------------------------------------
  // One report: stamps the attempt, returns 0 without a key or a tenant, and
  // 0 at once when another report of this supervisor holds the lock.
  int report_meters(double timeout = 15, std::optional<int> posts = std::nullopt, double settle = METER_SETTLE);

 private:
  std::uint64_t spawn_optimizer();
  void write_record(pid_t pid) const;
  void delete_record(pid_t pid) const noexcept;
  void housekeeping() noexcept;
  int report_meters_locked(const std::string& key, double timeout, int limit, double settle);

  std::filesystem::path home_;
  std::string cloud_;
  std::optional<int> optimizer_port_;
  std::shared_ptr<desktop::Child> process_;
  std::optional<core::JsonObject> policy_;
  Status status_ = Status::stopped;
  mutable std::mutex tenant_mutex_;
  std::optional<std::string> tenant_;
  std::atomic<double> last_meter_attempt_{0};
  std::mutex meter_lock_;
  std::filesystem::path executable_;
};

}  // namespace pelmora_shell::supervisor
